#include "platform/FileReplace.h"

#include "platform/FileMove.h"
#include "platform/NativePath.h"

#include <QFile>
#include <QFileInfo>

bool entryExists(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

bool replaceFile(const QString &source, const QString &target)
{
    return os::replaceFile(os::nativePath(source), os::nativePath(target));
}

bool keepAside(const QString &target, const QString &backup)
{
#ifdef _WIN32
    return os::renameAside(os::nativePath(target), os::nativePath(backup));
#else
    // A second name costs nothing and its bytes are on the device already; a file system without
    // hard links, or protected_hardlinks for a file of another owner, gets a copy.
    if (os::hardLink(os::nativePath(target), os::nativePath(backup)))
        return true;
    if (!QFile::copy(target, backup))
        return false;
    QFile copy(backup);
    if (copy.open(QIODevice::ReadOnly) && flushToDisk(copy))
        return true;
    QFile::remove(backup);
    return false;
#endif
}

bool flushDirectory(const QString &dirPath)
{
    return os::flushDirectory(os::nativePath(dirPath));
}
