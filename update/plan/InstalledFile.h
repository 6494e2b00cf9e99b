#pragma once

#include "platform/files/FileStamp.h"

#include <QByteArray>
#include <QString>

// A file a pass installed, as the installation's check cache remembers it: the stamp its
// descriptor gave right after its move, and the MD5 of the bytes that were verified (16 bytes).
struct InstalledFile {
    QString manifestPath;
    os::FileStamp stamp;
    QByteArray md5;
};
