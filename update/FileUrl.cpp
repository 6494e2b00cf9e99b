/*
 * Builds a file's URL by percent-encoding each path segment on its own, which keeps the
 * separators: "a\b c.txt" becomes "a/b%20c.txt" after the base.
 */
#include "update/FileUrl.h"

#include <QStringList>
#include <QUrl>

QString fileUrl(const QString &baseUrl, const QString &manifestPath)
{
    QString path = manifestPath;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList encoded;
    for (const QString &segment : path.split(QLatin1Char('/')))
        encoded.append(QString::fromLatin1(QUrl::toPercentEncoding(segment)));
    return baseUrl + QLatin1Char('/') + encoded.join(QLatin1Char('/'));
}
