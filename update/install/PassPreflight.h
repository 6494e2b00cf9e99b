#pragma once

#include "update/base/Installation.h"
#include "update/base/Result.h"
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

// What a pass can know before the host is ended, so that a pass bound to fail does not cost the
// person their application: every folder that will receive a file (for one still to be made, its
// nearest existing parent) and the installation's top, where the journal goes, accept a new file,
// tried by creating and removing a file of the staged pattern, since rights, ACLs and read-only
// mounts cannot be guessed; and each file system that receives files has room for all of them,
// with a margin of 1 % of their bytes or 16 MiB, whichever is more. A disk that fills up
// meanwhile is still the pass's to meet.

struct BoundFile {
    QString target; // the journal's spelling: relative to the installation
    qint64 size;    // the bytes staged for it; -1 when the manifest lists no size (counted 0)
};

struct UpdatePlan;

// What the file system of a folder (a journal path that exists) has free, and which file system
// it is; nothing when it does not say, and the pass meets a full disk itself then.
struct FolderSpace {
    std::uint64_t available = 0;
    std::uint64_t device = 0;
};
using SpaceOfFolder = std::function<std::optional<FolderSpace>(const QString &folder)>;

// What a pass's files take: each file it fetches at its size, and each it removes at none, since
// the folder that loses it must take a new name too (its files are moved aside first).
QList<BoundFile> boundFiles(const UpdatePlan &plan);

// Succeeds when the pass can go ahead; else the problem is one line that says what was found
// ("cannot write into FOLDER: Permission denied"; "not enough space on the disk of FOLDER: ...").
// spaceOf: where the free space comes from; empty for the file systems' own word.
Result<> preflight(const Installation &installation, const QList<BoundFile> &files,
                   const SpaceOfFolder &spaceOf = {});
