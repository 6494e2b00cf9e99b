#include "update/InstallPath.h"

#include <QDir>

QString slashSeparated(const QString &manifestPath)
{
    QString path = manifestPath;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}

QString installFilePath(const QString &installDir, const QString &manifestPath)
{
    return QDir(installDir).filePath(slashSeparated(manifestPath));
}

bool isInsideInstallDir(const QString &installDir, const QString &manifestPath)
{
    const QString path = slashSeparated(manifestPath);
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return false;
    // Compared as absolute paths: a relative installation directory such as "." cleans to "." while
    // "./a" cleans to "a", and a textual prefix test would then refuse every entry.
    const QDir dir(installDir);
    const QString root = QDir::cleanPath(dir.absolutePath());
    const QString local = QDir::cleanPath(dir.absoluteFilePath(path));
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return local.length() > prefix.length() && local.startsWith(prefix);
}
