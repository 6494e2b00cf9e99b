#pragma once

#include "platform/files/FileStamp.h"
#include "update/manifest/Manifest.h"
#include "update/plan/RemovalMatch.h"
#include "update/plan/UpdatePlan.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <utility>

class CheckCache;
class Installation;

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
