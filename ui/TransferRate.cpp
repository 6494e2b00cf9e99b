#include "ui/TransferRate.h"

#include <QLocale>

namespace {

constexpr qint64 windowMs = 5000;
constexpr qint64 steadyMs = 2000;

QString rateText(double bytesPerSecond)
{
    const char *units[] = {"B/s", "kB/s", "MB/s", "GB/s"};
    int unit = 0;
    while (bytesPerSecond >= 999.95 && unit < 3) {
        bytesPerSecond /= 1000;
        ++unit;
    }
    return QLocale::c().toString(bytesPerSecond, 'f', unit == 0 ? 0 : 1) + QLatin1Char(' ') +
           QLatin1String(units[unit]);
}

QString durationText(qint64 seconds)
{
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg(seconds % 3600 / 60);
}

} // namespace

void TransferRate::add(qint64 received, qint64 atMs)
{
    // A fallback to another form may count fewer bytes than before: the rate starts again.
    if (!m_samples.empty() && received < m_samples.back().received)
        m_samples.clear();
    m_samples.push_back({received, atMs});
    while (m_samples.size() > 2 && atMs - m_samples.front().atMs > windowMs)
        m_samples.pop_front();
}

QString TransferRate::text(qint64 expected) const
{
    if (m_samples.size() < 2)
        return QString();
    const Sample &first = m_samples.front(), &last = m_samples.back();
    const qint64 spanMs = last.atMs - first.atMs;
    if (spanMs < steadyMs || last.received <= first.received)
        return QString();
    const double rate = double(last.received - first.received) * 1000.0 / double(spanMs);
    QString text = rateText(rate);
    if (expected >= 0) {
        const qint64 left = qMax<qint64>(0, expected - last.received);
        text += QStringLiteral(", %1 left").arg(durationText(qint64(double(left) / rate + 0.5)));
    }
    return text;
}
