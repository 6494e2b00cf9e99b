/*
 * Makes outside text fit for a written line in two passes. The first finds each URL and cuts it
 * down with loggableUrl, copying the text between them unchanged; the second escapes control
 * characters, if there are any.
 */
#include "update/base/LoggableText.h"

#include <QRegularExpression>

#include <algorithm>

namespace {

bool isControl(QChar c)
{
    const ushort u = c.unicode();
    return u < 0x20 || (u >= 0x7f && u <= 0x9f);
}

} // namespace

QString loggableUrl(const QString &url)
{
    const int scheme = url.indexOf(QLatin1String("://"));
    const int authority = scheme < 0 ? 0 : scheme + 3;
    // The query or fragment goes whole; the user information ends at the authority's last "@".
    int end = url.size();
    for (const QChar mark : {QLatin1Char('?'), QLatin1Char('#')}) {
        const int at = url.indexOf(mark, authority);
        if (at >= 0)
            end = qMin(end, at);
    }
    const int slash = url.indexOf(QLatin1Char('/'), authority);
    const int authorityEnd = slash >= 0 ? qMin(slash, end) : end;
    // The test for an empty authority matters: a start position of -1 makes Qt search from the
    // last character, and an "@" in the path could match.
    const int user =
        authorityEnd > authority ? url.lastIndexOf(QLatin1Char('@'), authorityEnd - 1) : -1;
    if (user < authority)
        return url.left(end);
    return url.left(authority) + url.mid(user + 1, end - user - 1);
}

QString loggableLine(const QString &text)
{
    static const QRegularExpression url(QStringLiteral("[A-Za-z][A-Za-z0-9+.-]*://[^\\s\"'<>]*"));
    QString line;
    line.reserve(text.size());
    int from = 0;
    for (auto it = url.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        QString found = match.captured();
        // Punctuation that ends a sentence or closes a bracket stays in the line, after the URL.
        int keep = found.size();
        while (keep > 0 && QStringLiteral(".,;:)]}").contains(found.at(keep - 1)))
            --keep;
        line += text.midRef(from, match.capturedStart() - from);
        line += loggableUrl(found.left(keep)) + found.midRef(keep);
        from = match.capturedEnd();
    }
    line += text.midRef(from);
    if (!holdsControlCharacter(line))
        return line;
    QString escaped;
    escaped.reserve(line.size() + 16);
    for (const QChar c : line) {
        // Two digits are enough, as no control character is above 0x9f; a newline becomes \x0a.
        if (isControl(c))
            escaped += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            escaped += c;
    }
    return escaped;
}

bool holdsControlCharacter(const QString &text)
{
    return std::any_of(text.cbegin(), text.cend(), isControl);
}
