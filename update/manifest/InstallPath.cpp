#include "update/manifest/InstallPath.h"

#include <QDir>

QString slashSeparated(const QString &manifestPath)
{
    QString path = manifestPath;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}

bool isPlainPath(const QString &path)
{
    if (path.isEmpty() || path.at(0) == QLatin1Char(':'))
        return false;
    // A drive, on any system: the journal written here may be replayed on Windows.
    if (path.size() >= 2 && path.at(1) == QLatin1Char(':') && path.at(0).unicode() < 0x80 &&
        path.at(0).isLetter())
        return false;
    // One pass over the characters: every manifest entry comes through here.
    int segmentLength = 0;
    int dots = 0; // how many of the segment's characters so far are "."
    for (const QChar c : path) {
        if (c == QLatin1Char('\\'))
            return false;
        if (c == QLatin1Char('/')) {
            if (segmentLength == 0 || (dots == segmentLength && dots <= 2))
                return false;
            segmentLength = dots = 0;
            continue;
        }
        ++segmentLength;
        if (c == QLatin1Char('.'))
            ++dots;
    }
    return segmentLength > 0 && !(dots == segmentLength && dots <= 2);
}

bool isPlainRelative(const QString &path)
{
    return !path.contains(QLatin1Char(':')) && isPlainPath(path);
}

QString normalisedPath(const QString &manifestPath)
{
    if (isPlainRelative(manifestPath))
        return manifestPath; // shared, not copied: the common case of a large manifest
    const QString path = slashSeparated(manifestPath);
    QStringList kept;
    for (const QString &segment : path.split(QLatin1Char('/'))) {
        if (!segment.isEmpty() && segment != QLatin1String("."))
            kept.append(segment);
    }
    const QString joined = kept.join(QLatin1Char('/'));
    return path.startsWith(QLatin1Char('/')) ? QLatin1Char('/') + joined : joined;
}

QString installFilePath(const QString &installDir, const QString &manifestPath)
{
    return InstallRoot(installDir).filePath(manifestPath);
}

bool isInsideInstallDir(const QString &installDir, const QString &manifestPath)
{
    return InstallRoot(installDir).contains(manifestPath);
}

// Compared as absolute paths: a relative installation directory such as "." cleans to "." while
// "./a" cleans to "a", and a textual prefix test would then refuse every entry.
InstallRoot::InstallRoot(const QString &installDir) : m_dir(installDir), m_join(installDir)
{
    const QString root = QDir::cleanPath(m_dir.absolutePath());
    m_prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
}

QString InstallRoot::filePath(const QString &manifestPath) const
{
    // A plain name is joined as every local path is, without QDir's work per call.
    if (isPlainRelative(manifestPath))
        return m_join.of(manifestPath);
    // Cleaned as text, never by asking the file system: "nodir/../app" is "app" even where
    // "nodir" does not exist, for the check as for the install.
    return QDir::cleanPath(m_dir.filePath(slashSeparated(manifestPath)));
}

bool InstallRoot::contains(const QString &manifestPath) const
{
    const QString path = slashSeparated(manifestPath);
    // Before the absolute test, which builds a QFileInfo: a plain relative path is never absolute.
    if (isPlainRelative(path))
        return true;
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return false;
    const QString local = QDir::cleanPath(m_dir.absoluteFilePath(path));
    return local.length() > m_prefix.length() && local.startsWith(m_prefix);
}
