#include "update/install/JournalCommit.h"

#include "platform/InstallFolder.h"
#include "platform/NativePath.h"
#include "update/base/ReservedName.h"

#include <QMap>
#include <QSet>

#include <algorithm>

namespace {

// Every action goes through the folder it happens in, opened by identity (os::InstallFolder): a
// link swapped in on the way since the journal was written cannot carry it out of the
// installation. The journal's paths were checked when it was read: plain names below the
// installation, each staged file and backup beside its target.

os::NativeString native(const QString &text)
{
    return os::nativePath(text);
}

// The folder of the installation at relative ("" or "." for its top).
class Folder : public os::InstallFolder {
public:
    Folder(const QString &installDir, const QString &relative)
        : os::InstallFolder(native(installDir),
                            native(relative == QLatin1String(".") ? QString() : relative))
    {}
};

bool moveForward(const QString &installDir, const JournalMove &move)
{
    const Folder folder(installDir, journalFolderOf(move.target));
    if (folder.status() == os::InstallFolder::Status::Missing)
        return true; // nothing was staged there, or it has moved already
    if (!folder.isOpen())
        return false;
    const os::NativeString staged = native(journalNameOf(move.staged));
    const os::NativeString target = native(journalNameOf(move.target));
    if (!folder.exists(staged))
        return true; // moved already
    if (!move.backup.isEmpty()) {
        const os::NativeString backup = native(journalNameOf(move.backup));
        if (!folder.exists(backup) && folder.exists(target) && !folder.keepAside(target, backup))
            return false;
    }
    return folder.rename(staged, target);
}

bool moveBack(const QString &installDir, const JournalMove &move)
{
    const Folder folder(installDir, journalFolderOf(move.target));
    if (folder.status() == os::InstallFolder::Status::Missing)
        return true; // neither a new file nor a backup can stand there
    if (!folder.isOpen())
        return false;
    const os::NativeString target = native(journalNameOf(move.target));
    if (move.backup.isEmpty()) {
        // The target is new once its staged name is gone.
        if (folder.exists(native(journalNameOf(move.staged))) || !folder.exists(target))
            return true;
        return folder.remove(target);
    }
    const os::NativeString backup = native(journalNameOf(move.backup));
    // A backup that is gone was put back already, or never made because the target never moved.
    return !folder.exists(backup) || folder.rename(backup, target);
}

bool flushMovedDirectories(const QString &installDir, const InstallJournal &journal)
{
    // A directory the pass made is an entry of its parent, which may have no move of its own.
    QSet<QString> dirs;
    for (const JournalMove &move : journal.moves)
        dirs.insert(journalFolderOf(move.target));
    for (const QString &dir : journal.created) {
        if (Folder(installDir, journalFolderOf(dir)).exists(native(journalNameOf(dir))))
            dirs.insert(journalFolderOf(dir));
    }
    bool flushed = true;
    for (const QString &dir : dirs)
        flushed = Folder(installDir, dir).flush() && flushed;
    return flushed;
}

// Removes each of the files (relative paths) that exists, one folder at a time; false when one
// stays, or stands in a folder that cannot be opened safely.
bool removeAll(const QString &installDir, const QStringList &files)
{
    QMap<QString, QStringList> byFolder;
    for (const QString &file : files)
        byFolder[journalFolderOf(file)].append(journalNameOf(file));
    bool removed = true;
    for (auto it = byFolder.cbegin(); it != byFolder.cend(); ++it) {
        const Folder folder(installDir, it.key());
        if (folder.status() == os::InstallFolder::Status::Missing)
            continue;
        for (const QString &name : it.value()) {
            if (!folder.isOpen() || (folder.exists(native(name)) && !folder.remove(native(name))))
                removed = false;
        }
    }
    return removed;
}

// The names of the staged pattern in the folder at relative, as relative paths.
QStringList reservedNamesBelow(const QString &installDir, const QString &relative)
{
    QStringList found;
    const QString folder = relative == QLatin1String(".") ? QString() : relative;
    for (const os::NativeString &name : Folder(installDir, folder).names()) {
        const QString text = os::fromNativeText(name);
        if (isReservedName(text))
            found.append(folder.isEmpty() ? text : folder + QLatin1Char('/') + text);
    }
    return found;
}

// The staged files and backups the moves name, once the moves are through in one direction.
bool removeMoveLeftovers(const QString &installDir, const InstallJournal &journal)
{
    QStringList files;
    for (const JournalMove &move : journal.moves) {
        files.append(move.staged);
        if (!move.backup.isEmpty())
            files.append(move.backup);
    }
    return removeAll(installDir, files) && removeJournal(installDir);
}

void removeCreatedDirectories(const QString &installDir, const InstallJournal &journal)
{
    QStringList created = journal.created;
    // Deepest first: a directory's path is longer than its parent's.
    std::sort(created.begin(), created.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &dir : created) // only when empty: never what others put there
        Folder(installDir, journalFolderOf(dir)).removeFolder(native(journalNameOf(dir)));
}

} // namespace

CommitOutcome completeCommit(const QString &installDir, InstallJournal &journal)
{
    for (const JournalMove &move : journal.moves) {
        if (moveForward(installDir, move))
            continue;
        // Turned before the first restore, so a kill during the rollback is finished the same way.
        // Where the turn cannot be written, nothing is restored: the next start, reading a
        // journal that still goes forward, would otherwise move the rest over restored files.
        if (!turnJournal(installDir, journal, InstallJournal::Stage::RollingBack))
            return CommitOutcome::Interrupted;
        return completeRollback(installDir, journal);
    }
    if (!flushMovedDirectories(installDir, journal))
        return CommitOutcome::Interrupted;
    removeMoveLeftovers(installDir, journal);
    return CommitOutcome::Installed;
}

CommitOutcome completeRollback(const QString &installDir, const InstallJournal &journal)
{
    bool restored = true;
    for (auto it = journal.moves.rbegin(); it != journal.moves.rend(); ++it)
        restored = moveBack(installDir, *it) && restored;
    if (!restored || !flushMovedDirectories(installDir, journal))
        return CommitOutcome::Interrupted;
    if (removeMoveLeftovers(installDir, journal))
        removeCreatedDirectories(installDir, journal);
    return CommitOutcome::RolledBack;
}

bool removeReservedFilesIn(const QString &installDir, const QStringList &dirs,
                           const QSet<QString> &keep)
{
    QStringList files;
    for (const QString &dir : dirs) {
        for (const QString &file : reservedNamesBelow(installDir, dir)) {
            if (!keep.contains(file))
                files.append(file);
        }
    }
    return removeAll(installDir, files);
}

bool removeStagingLeftovers(const QString &installDir, const InstallJournal &journal)
{
    if (!removeReservedFilesIn(installDir, journal.dirs,
                               QSet<QString>(journal.kept.begin(), journal.kept.end())))
        return false;
    removeCreatedDirectories(installDir, journal);
    return removeJournal(installDir);
}
