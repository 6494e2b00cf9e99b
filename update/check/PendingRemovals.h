#pragma once

#include "platform/files/FileStamp.h"
#include "update/check/UpdatePlan.h"
#include "update/manifest/Manifest.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <utility>

class CheckCache;
class Installation;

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

// The removals a manifest asks for that the installation still needs: a regular file at the
// path (a link there is never followed, and never removed) whose MD5, and SHA-256 where the
// removal lists one, are those of one of the removal's sets of bytes. A file there with other
// bytes is kept, with a note. Never a removal: the host (hostPath, its local path), the running
// updater's own executable and the files it has loaded, an empty file, or a file that is one of
// listed (the identities of the listed files that exist, by whatever spelling a removal names
// them). A link on the way out of the installation sets a removal aside with a note. With a cache,
// a file it can vouch for is not read, and each file read is recorded in it.
struct PendingRemovals {
    QVector<PlannedFile> removals; // in path order
    QStringList notes;
};
PendingRemovals pendingRemovals(const ManifestReading &manifest, const Installation &installation,
                                CheckCache *cache, const QString &hostPath,
                                const QSet<FileIdentity> &listed);
