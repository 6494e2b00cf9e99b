#include "update/InstallPath.h"

#include <QDir>

QString slashSeparated(const QString &manifestPath)
{
    QString path = manifestPath;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}

namespace {

// True for a relative path of plain names only ("a/b.txt"): joined to a clean directory it is
// already clean, so it lies inside without further work. Anything else takes the full rule.
bool isPlainRelative(const QString &path)
{
    if (path.isEmpty() || path.contains(QLatin1Char(':')))
        return false;
    int segmentStart = 0;
    for (int i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path.at(i) != QLatin1Char('/'))
            continue;
        const QStringRef segment = path.midRef(segmentStart, i - segmentStart);
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
        segmentStart = i + 1;
    }
    return true;
}

} // namespace

QString normalisedPath(const QString &manifestPath)
{
    if (isPlainRelative(manifestPath) && !manifestPath.contains(QLatin1Char('\\')))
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
    return QDir(installDir).filePath(slashSeparated(manifestPath));
}

bool isInsideInstallDir(const QString &installDir, const QString &manifestPath)
{
    return InstallRoot(installDir).contains(manifestPath);
}

// Compared as absolute paths: a relative installation directory such as "." cleans to "." while
// "./a" cleans to "a", and a textual prefix test would then refuse every entry.
InstallRoot::InstallRoot(const QString &installDir) : m_dir(installDir)
{
    const QString root = QDir::cleanPath(m_dir.absolutePath());
    m_prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
}

QString InstallRoot::filePath(const QString &manifestPath) const
{
    return m_dir.filePath(slashSeparated(manifestPath));
}

bool InstallRoot::contains(const QString &manifestPath) const
{
    const QString path = slashSeparated(manifestPath);
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return false;
    if (isPlainRelative(path))
        return true;
    const QString local = QDir::cleanPath(m_dir.absoluteFilePath(path));
    return local.length() > m_prefix.length() && local.startsWith(m_prefix);
}
