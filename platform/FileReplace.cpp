/*
 * Converts Qt paths to native ones and hands moves and directory flushes to the os layer; the
 * existence test asks Qt alone.
 */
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

bool flushDirectory(const QString &dirPath)
{
    return os::flushDirectory(os::nativePath(dirPath));
}
