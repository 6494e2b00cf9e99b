/*
 * Joins a base URL and a manifest path as text, encoding only the path.
 */
#include "update/manifest/FileUrl.h"

#include "update/manifest/InstallPath.h"

#include <QStringList>
#include <QUrl>

QString fileUrl(const QString &baseUrl, const QString &manifestPath)
{
    QStringList encoded;
    // Split before encoding, which would turn "/" into "%2F": "a b/c" becomes "a%20b/c".
    for (const QString &segment : slashSeparated(manifestPath).split(QLatin1Char('/')))
        encoded.append(QString::fromLatin1(QUrl::toPercentEncoding(segment)));
    return baseUrl + QLatin1Char('/') + encoded.join(QLatin1Char('/'));
}
