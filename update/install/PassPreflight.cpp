#include "update/install/PassPreflight.h"

#include "update/base/ReservedName.h"
#include "update/install/InstallJournal.h"
#include "update/install/JournalFolder.h"
#include "update/plan/UpdatePlan.h"

#include <QLocale>
#include <QMap>

#include <algorithm>
#include <limits>
#include <map>

namespace {

constexpr qint64 leastMargin = 16 * 1024 * 1024;

// Sizes come from the manifest, up to 18 digits each: a sum that wrapped negative would pass any
// disk. It stops at the largest value, which no disk has free.
qint64 sumOf(qint64 a, qint64 b)
{
    qint64 sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<qint64>::max() : sum;
}

QString megabytes(qint64 bytes)
{
    return QLocale::c().toString(double(bytes) / 1e6, 'f', 1) + QStringLiteral(" MB");
}

// The folder itself when it exists, else its nearest existing parent ("" is the top); the folder
// is refused when the walk meets a link out of the installation or a file.
QString nearestExisting(const Installation &installation, QString folder, bool &refused)
{
    refused = false;
    for (;;) {
        const JournalFolder open(installation, folder);
        if (open.isOpen())
            return folder;
        if (open.status() == os::InstallFolder::Status::Refused || folder.isEmpty()) {
            refused = true;
            return folder;
        }
        folder = journalFolderOf(folder);
    }
}

// Whether a new file can be made in the folder; a probe a kill leaves where it had to be named is
// of the staged pattern, which a later pass's sweep of that folder removes.
Result<> writable(const Installation &installation, const QString &folder)
{
    const JournalFolder open(installation, folder);
    os::Status tried = os::Status::ok();
    do {
        tried = open.tryCreating(qtos::nativePath(freshReservedName()));
    } while (tried.nameTaken());
    if (!tried)
        return Result<>::failure(
            QStringLiteral("cannot write into %1: %2")
                .arg(installation.localPath(folder), QString::fromStdString(tried.text())));
    return Result<>::success();
}

} // namespace

QList<BoundFile> boundFiles(const UpdatePlan &plan)
{
    QList<BoundFile> bound;
    for (const PlannedFile &file : plan.files)
        bound.append({file.relative, file.entry.size});
    for (const PlannedFile &removal : plan.removals)
        bound.append({removal.relative, 0});
    return bound;
}

Result<> preflight(const Installation &installation, const QList<BoundFile> &files,
                   const SpaceOfFolder &spaceOf)
{
    const SpaceOfFolder space = spaceOf ? spaceOf : [&](const QString &folder) {
        FolderSpace found;
        return JournalFolder(installation, folder).freeSpace(found.available, found.device)
                   ? std::optional<FolderSpace>(found)
                   : std::nullopt;
    };
    // Bytes per folder that exists, the top always among them.
    std::map<QString, qint64> bytesIn{{QString(), 0}};
    QMap<QString, qint64> byFolder;
    for (const BoundFile &file : files)
        byFolder[journalFolderOf(file.target)] =
            sumOf(byFolder.value(journalFolderOf(file.target)), std::max<qint64>(file.size, 0));
    for (auto it = byFolder.cbegin(); it != byFolder.cend(); ++it) {
        bool refused = false;
        const QString existing = nearestExisting(installation, it.key(), refused);
        if (!refused) // the pass refuses what lies behind such a folder itself
            bytesIn[existing] = sumOf(bytesIn[existing], it.value());
    }
    struct Disk {
        QString folder; // the first folder met on it
        qint64 bytes = 0;
        std::uint64_t available = 0;
    };
    std::map<std::uint64_t, Disk> disks;
    for (const auto &[folder, bytes] : bytesIn) {
        if (Result<> probed = writable(installation, folder); !probed)
            return probed;
        const std::optional<FolderSpace> found = space(folder);
        if (!found)
            continue; // a file system that does not say is left to the pass
        Disk &disk = disks[found->device];
        if (disk.folder.isNull())
            disk.folder = installation.localPath(folder);
        disk.bytes = sumOf(disk.bytes, bytes);
        disk.available = found->available;
    }
    for (const auto &[device, disk] : disks) {
        const qint64 margin = std::max(disk.bytes / 100, leastMargin);
        if (disk.available < std::uint64_t(sumOf(disk.bytes, margin)))
            return Result<>::failure(
                QStringLiteral("not enough space on the disk of %1: the release needs %2 and a "
                               "margin of %3, %4 are free")
                    .arg(disk.folder, megabytes(disk.bytes), megabytes(margin),
                         megabytes(qint64(disk.available))));
    }
    return Result<>::success();
}
