#pragma once

#include "platform/FileStamp.h"
#include "platform/NativePath.h"

#include <QString>

// The Qt face of the file stamp: os::fileStamp for a Qt path.
inline bool stampOf(const QString &localPath, os::FileStamp &stamp)
{
    return os::fileStamp(os::nativePath(localPath), stamp);
}
