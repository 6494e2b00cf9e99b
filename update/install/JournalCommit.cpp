#include "update/install/JournalCommit.h"

#include "update/install/JournalFolder.h"
#include "update/install/JournalSweep.h"

#include <QSet>

namespace {

// The journal's paths were checked when it was read: plain names below the installation, each
// staged file and backup beside its target.

bool moveForward(const QString &installDir, const JournalMove &move)
{
    const JournalFolder folder(installDir, journalFolderOf(move.target));
    if (folder.status() == os::InstallFolder::Status::Missing)
        return true; // nothing was staged there, or it has moved already
    if (!folder.isOpen())
        return false;
    const os::NativeString staged = os::nativePath(journalNameOf(move.staged));
    const os::NativeString target = os::nativePath(journalNameOf(move.target));
    if (!folder.exists(staged))
        return true; // moved already
    if (!move.backup.isEmpty()) {
        const os::NativeString backup = os::nativePath(journalNameOf(move.backup));
        if (!folder.exists(backup) && folder.exists(target) && !folder.keepAside(target, backup))
            return false;
    }
    return folder.rename(staged, target);
}

bool moveBack(const QString &installDir, const JournalMove &move)
{
    const JournalFolder folder(installDir, journalFolderOf(move.target));
    if (folder.status() == os::InstallFolder::Status::Missing)
        return true; // neither a new file nor a backup can stand there
    if (!folder.isOpen())
        return false;
    const os::NativeString target = os::nativePath(journalNameOf(move.target));
    if (move.backup.isEmpty()) {
        // The target is new once its staged name is gone.
        if (folder.exists(os::nativePath(journalNameOf(move.staged))) || !folder.exists(target))
            return true;
        return folder.remove(target);
    }
    const os::NativeString backup = os::nativePath(journalNameOf(move.backup));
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
        if (JournalFolder(installDir, journalFolderOf(dir))
                .exists(os::nativePath(journalNameOf(dir))))
            dirs.insert(journalFolderOf(dir));
    }
    bool flushed = true;
    for (const QString &dir : dirs)
        flushed = JournalFolder(installDir, dir).flush() && flushed;
    return flushed;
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
    return removeJournalFiles(installDir, files) && removeJournal(installDir);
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
