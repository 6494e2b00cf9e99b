#pragma once

#include "platform/files/FileStamp.h"
#include "update/manifest/Manifest.h"

#include <QList>
#include <QString>

#include <functional>
#include <utility>

// What a file is, wherever it is named from: the file system's identity of it.
using FileIdentity = std::pair<quint64, quint64>; // device, file id (its low 64 bits)
inline FileIdentity identityOf(const os::FileStamp &stamp)
{
    return {stamp.device, stamp.fileId ^ stamp.fileIdHigh};
}

// Of the sets of bytes a removal takes back, the one a file's digests match (upper-case hex): its
// MD5, and its SHA-256 wherever the set lists one, which sha256() gives (asked once, and only
// then; empty when it cannot be read, which matches nothing). Null when none matches.
const RemovedBytes *matchingRemovedBytes(const QList<RemovedBytes> &sets, const QString &md5,
                                         const std::function<QString()> &sha256);
