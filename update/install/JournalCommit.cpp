#include "update/install/JournalCommit.h"

#include "update/base/Diagnostics.h"
#include "update/base/SystemProblem.h"
#include "update/install/JournalFolder.h"
#include "update/install/JournalSweep.h"

#include <QSet>

#include <optional>

namespace {

// The journal's paths were checked when it was read: plain names below the installation, each
// staged file and backup beside its target.

// A removal forward: the target moved to its backup. A target that is gone counts as removed when
// its backup stands, and for the replay also when neither does (its commit was complete, and the
// backups went) or a folder stands there; the live commit requires the file it hashed.
Result<> removeForward(const Installation &installation, const JournalMove &move,
                       StagedStamps *live)
{
    const JournalFolder folder(installation, journalFolderOf(move.target));
    const os::NativeString target = qtos::nativePath(journalNameOf(move.target));
    const os::NativeString backup = qtos::nativePath(journalNameOf(move.backup));
    const bool backedUp = folder.isOpen() && folder.exists(backup);
    if (!folder.isOpen() || !folder.exists(target)) {
        if (backedUp || !live)
            return Result<>::success();
        return Result<>::failure(installation.localPath(move.target) +
                                 QStringLiteral(": gone before its removal"));
    }
    if (backedUp)
        return Result<>::success(); // moved aside already; a file there now is someone's new one
    // A removal only ever moves a file: a folder there is one a later move of the commit made in
    // its place.
    if (folder.isFolder(target))
        return Result<>::success();
    if (live) {
        const auto hashed = live->removable.find(move.target);
        os::OpenFile held;
        os::FileStamp now;
        if (!folder.openForReading(target, held) || !held.stamp(now) ||
            hashed == live->removable.end() || !(now == hashed->second))
            return Result<>::failure(installation.localPath(move.target) +
                                     QStringLiteral(": changed since it was checked"));
    }
    return resultOf(folder.rename(target, backup),
                    installation.localPath(move.target) +
                        QStringLiteral(": cannot be moved aside as ") + journalNameOf(move.backup));
}

Result<> moveForward(const Installation &installation, const JournalMove &move, StagedStamps *live)
{
    if (move.isRemoval())
        return removeForward(installation, move, live);
    const QString stagedIn = journalFolderOf(move.staged), targetIn = journalFolderOf(move.target);
    const JournalFolder from(installation, stagedIn);
    if (from.status() == os::InstallFolder::Status::Missing)
        return Result<>::success(); // nothing was staged there, or it has moved already
    if (!from.isOpen())
        return resultOf(from.walkError(), installation.localPath(stagedIn));
    const os::NativeString staged = qtos::nativePath(journalNameOf(move.staged));
    const os::NativeString target = qtos::nativePath(journalNameOf(move.target));
    if (!from.exists(staged)) {
        if (!live)
            return Result<>::success(); // moved already
        return Result<>::failure(installation.localPath(move.staged) +
                                 QStringLiteral(": the staged file is gone before its move"));
    }
    // The file the pass verified, by its identity and every time it holds, is what is moved; the
    // descriptor held across the move gives the stamp it has once installed.
    os::OpenFile held;
    if (live) {
        const auto verified = live->verified.find(move.staged);
        os::FileStamp now;
        if (const os::Status opened = from.openForReading(staged, held); !opened)
            return Result<>::failure(
                installation.localPath(move.staged) + QStringLiteral(": cannot be looked at: ") +
                QString::fromStdString(os::InstallFolder::readRefusal(opened)));
        if (const os::Status stamped = held.stamp(now); !stamped)
            return resultOf(stamped, installation.localPath(move.staged) +
                                         QStringLiteral(": cannot be looked at"));
        if (verified == live->verified.end() || !(now == verified->second))
            return Result<>::failure(installation.localPath(move.staged) +
                                     QStringLiteral(": changed since it was checked"));
    }
    // Staged above its target, where a file on the way was removed: the folders it left room for
    // are made now.
    std::optional<JournalFolder> below;
    if (targetIn != stagedIn)
        below.emplace(installation, targetIn, os::InstallFolder::Missing::Make);
    const JournalFolder &folder = below ? *below : from;
    if (!folder.isOpen())
        return resultOf(folder.walkError(), installation.localPath(targetIn));
    if (!move.backup.isEmpty()) {
        const os::NativeString backup = qtos::nativePath(journalNameOf(move.backup));
        if (!folder.exists(backup) && folder.exists(target)) {
            // A folder the removals emptied goes aside whole; a file keeps its name until the
            // staged file takes it.
            const os::Status kept = move.folderAside && folder.isFolder(target)
                                        ? folder.moveAside(target, backup)
                                        : folder.keepAside(target, backup);
            if (!kept)
                return resultOf(kept, installation.localPath(move.target) +
                                          QStringLiteral(": cannot be kept aside as ") +
                                          journalNameOf(move.backup));
        }
    }
    const Result<> moved =
        resultOf(below ? from.moveInto(staged, folder, target) : folder.rename(staged, target),
                 installation.localPath(move.staged) + QStringLiteral(": cannot be moved to ") +
                     (below ? move.target : journalNameOf(move.target)));
    os::FileStamp installed;
    if (moved && live && held.stamp(installed))
        live->installed[move.target] = installed;
    return moved;
}

// The folders the pass made at relative and below it, deepest first, each only when empty.
void removeCreatedAt(const Installation &installation, const InstallJournal &journal,
                     const QString &relative)
{
    InstallJournal made;
    for (const QString &dir : journal.created) {
        if (dir == relative || dir.startsWith(relative + QLatin1Char('/')))
            made.created.append(dir);
    }
    removeCreatedDirectories(installation, made);
}

Result<> moveBack(const Installation &installation, const InstallJournal &journal,
                  const JournalMove &move)
{
    const JournalFolder folder(installation, journalFolderOf(move.target));
    // Neither a new file nor a backup can stand in a folder that is not there (or a file again).
    if (folder.noFolderThere())
        return Result<>::success();
    if (!folder.isOpen())
        return resultOf(folder.walkError(), installation.localPath(journalFolderOf(move.target)));
    const os::NativeString target = qtos::nativePath(journalNameOf(move.target));
    if (move.isRemoval()) {
        const os::NativeString backup = qtos::nativePath(journalNameOf(move.backup));
        if (!folder.exists(backup))
            return Result<>::success(); // never moved aside
        // The folders made where the file stood, emptied by the moves back before this one.
        if (folder.isFolder(target))
            removeCreatedAt(installation, journal, move.target);
        return resultOf(folder.rename(backup, target),
                        installation.localPath(move.backup) +
                            QStringLiteral(": cannot be put back as ") +
                            journalNameOf(move.target));
    }
    if (move.backup.isEmpty()) {
        // The target is new once its staged name is gone.
        const JournalFolder stagedIn(installation, journalFolderOf(move.staged));
        if (stagedIn.exists(qtos::nativePath(journalNameOf(move.staged))) || !folder.exists(target))
            return Result<>::success();
        return resultOf(folder.remove(target), installation.localPath(move.target) +
                                                   QStringLiteral(": cannot be removed"));
    }
    const os::NativeString backup = qtos::nativePath(journalNameOf(move.backup));
    // A backup that is gone was put back already, or never made because the target never moved.
    if (!folder.exists(backup))
        return Result<>::success();
    // A folder kept aside cannot replace the file installed in its place: that file goes first
    // (the release's bytes, which the next pass fetches again).
    const bool folderBack = move.folderAside && folder.isFolder(backup);
    if (folderBack && folder.exists(target) && !folder.isFolder(target)) {
        if (const os::Status removed = folder.remove(target); !removed)
            return resultOf(removed, installation.localPath(move.target) +
                                         QStringLiteral(": cannot be removed"));
    }
    const os::Status back =
        folderBack ? folder.moveAside(backup, target) : folder.rename(backup, target);
    return resultOf(back, installation.localPath(move.backup) +
                              QStringLiteral(": cannot be put back as ") +
                              journalNameOf(move.target));
}

Result<> flushMovedDirectories(const Installation &installation, const InstallJournal &journal)
{
    // A directory the pass made is an entry of its parent, which may have no move of its own.
    QSet<QString> dirs, mayBeGone;
    for (const JournalMove &move : journal.moves) {
        if (move.isRemoval()) {
            mayBeGone.insert(journalFolderOf(move.target));
        } else if (journalFolderOf(move.staged) == journalFolderOf(move.target)) {
            dirs.insert(journalFolderOf(move.target));
        } else {
            // Staged above: both folders changed, and the lower one is gone after a rollback.
            dirs.insert(journalFolderOf(move.staged));
            mayBeGone.insert(journalFolderOf(move.target));
        }
    }
    // A folder a removal emptied is gone once a complete commit's leftovers went, or a file now:
    // nothing of it is left to flush.
    for (const QString &dir : mayBeGone) {
        if (!dirs.contains(dir) && !JournalFolder(installation, dir).noFolderThere())
            dirs.insert(dir);
    }
    for (const QString &dir : journal.created) {
        if (JournalFolder(installation, journalFolderOf(dir))
                .exists(qtos::nativePath(journalNameOf(dir))))
            dirs.insert(journalFolderOf(dir));
    }
    Result<> flushed = Result<>::success();
    for (const QString &dir : dirs) {
        const Result<> one = resultOf(JournalFolder(installation, dir).flush(),
                                      installation.localPath(dir) +
                                          QStringLiteral(": cannot be written to the disk"));
        if (!one && flushed)
            flushed = one;
    }
    return flushed;
}

// The folders the removals left empty, deepest first; one that holds anything stays, and one that
// cannot go for another reason (a process's working folder on Windows) stays with a line.
void removeEmptiedFolders(const Installation &installation, const InstallJournal &journal)
{
    for (const QString &folder : removalFolders(journal)) {
        const JournalFolder parent(installation, journalFolderOf(folder));
        if (!parent.isOpen())
            continue;
        const os::NativeString name = qtos::nativePath(journalNameOf(folder));
        const os::Status removed = parent.removeFolder(name);
        if (!removed && !removed.notFound() && !removed.notAFolder() &&
            !os::isFolderNotEmpty(removed.code()))
            reportProblem(systemProblem(installation.localPath(folder) +
                                            QStringLiteral(": emptied by the update, but cannot "
                                                           "be removed"),
                                        removed));
    }
}

// The staged files and backups the moves name, once the moves are through in one direction; after
// a commit, the folders the removals emptied with them.
Result<> removeMoveLeftovers(const Installation &installation, const InstallJournal &journal,
                             bool committed)
{
    QStringList files;
    for (const JournalMove &move : journal.moves) {
        if (!move.isRemoval())
            files.append(move.staged);
        if (!move.backup.isEmpty())
            files.append(move.backup);
    }
    if (Result<> removed = removeJournalFiles(installation, files); !removed)
        return removed;
    if (committed)
        removeEmptiedFolders(installation, journal);
    return removeJournal(installation);
}

} // namespace

CommitResult completeCommit(const Installation &installation, InstallJournal &journal,
                            StagedStamps *live)
{
    for (const JournalMove &move : journal.moves) {
        const Result<> moved = moveForward(installation, move, live);
        if (moved)
            continue;
        // Turned before the first restore, so a kill during the rollback is finished the same way.
        // Where the turn cannot be written, nothing is restored: the next start, reading a
        // journal that still goes forward, would otherwise move the rest over restored files.
        if (const Result<> turned =
                turnJournal(installation, journal, InstallJournal::Stage::RollingBack);
            !turned)
            return {CommitOutcome::Interrupted,
                    moved.problem() + QStringLiteral("; then ") + turned.problem()};
        CommitResult back = completeRollback(installation, journal);
        back.problem =
            moved.problem() +
            (back.problem.isEmpty() ? QString() : QStringLiteral("; then ") + back.problem);
        return back;
    }
    if (const Result<> flushed = flushMovedDirectories(installation, journal); !flushed)
        return {CommitOutcome::Interrupted, flushed.problem()};
    noteLeftovers(removeMoveLeftovers(installation, journal, true));
    return {CommitOutcome::Installed, QString()};
}

CommitResult completeRollback(const Installation &installation, const InstallJournal &journal)
{
    Result<> restored = Result<>::success();
    for (auto it = journal.moves.rbegin(); it != journal.moves.rend(); ++it) {
        const Result<> back = moveBack(installation, journal, *it);
        if (!back && restored)
            restored = back;
    }
    if (restored)
        restored = flushMovedDirectories(installation, journal);
    if (!restored)
        return {CommitOutcome::Interrupted, restored.problem()};
    if (const Result<> removed = removeMoveLeftovers(installation, journal, false); removed)
        removeCreatedDirectories(installation, journal);
    else
        noteLeftovers(removed);
    return {CommitOutcome::RolledBack, QString()};
}
