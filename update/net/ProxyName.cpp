#include "update/net/ProxyName.h"

#include <QStringList>
#include <QUrl>

namespace {

QString variable(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name)).trimmed();
}

QString firstSet(const QByteArray &lower, const QByteArray &upper)
{
    const QString value = variable(lower.constData());
    return value.isEmpty() && !upper.isEmpty() ? variable(upper.constData()) : value;
}

bool exempt(const QString &host)
{
    const QString list = firstSet("no_proxy", "NO_PROXY");
    for (QString entry : list.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        entry = entry.trimmed();
        if (entry == QLatin1String("*"))
            return true;
        if (entry.startsWith(QLatin1Char('.')))
            entry.remove(0, 1);
        if (!entry.isEmpty() && (host.compare(entry, Qt::CaseInsensitive) == 0 ||
                                 host.endsWith(QLatin1Char('.') + entry, Qt::CaseInsensitive)))
            return true;
    }
    return false;
}

// The proxy's address without its credentials.
QString withoutCredentials(const QString &proxy)
{
    const int scheme = proxy.indexOf(QLatin1String("://"));
    const int hostStart = scheme < 0 ? 0 : scheme + 3;
    const int slash = proxy.indexOf(QLatin1Char('/'), hostStart);
    const int at = proxy.lastIndexOf(QLatin1Char('@'), slash < 0 ? -1 : slash);
    if (at < hostStart)
        return proxy;
    return proxy.left(hostStart) + proxy.mid(at + 1);
}

} // namespace

QString proxyFor(const QString &url)
{
    const QUrl parsed(url);
    const QString scheme = parsed.scheme().toLower();
    if (scheme.isEmpty() || exempt(parsed.host()))
        return QString();
    // libcurl reads http_proxy in lower case only: HTTP_PROXY may be set by a web server's CGI.
    const QByteArray lower = (scheme + QStringLiteral("_proxy")).toLatin1();
    QString proxy =
        firstSet(lower, scheme == QLatin1String("http") ? QByteArray() : lower.toUpper());
    if (proxy.isEmpty())
        proxy = firstSet("all_proxy", "ALL_PROXY");
    return proxy.isEmpty() ? QString() : withoutCredentials(proxy);
}

QString throughProxy(const QString &url)
{
    const QString proxy = proxyFor(url);
    return proxy.isEmpty() ? QString() : QStringLiteral(" (through the proxy %1)").arg(proxy);
}
