#include "update/JournalReplay.h"

#include "platform/FileReplace.h"
#include "update/LinkContainment.h"
#include "update/ReservedName.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace {

QString absolute(const QString &installDir, const QString &relative)
{
    return installDir + QLatin1Char('/') + relative;
}

bool moveForward(const QString &installDir, const JournalMove &move)
{
    const QString staged = absolute(installDir, move.staged);
    const QString target = absolute(installDir, move.target);
    if (!entryExists(staged))
        return true; // moved already
    // Looked at right before the move: a link put on the way since staging would carry the file
    // out of the installation.
    if (LinkContainment(installDir).leadsOutside(move.target))
        return false;
    if (!move.backup.isEmpty()) {
        const QString backup = absolute(installDir, move.backup);
        if (!entryExists(backup) && entryExists(target) && !keepAside(target, backup))
            return false;
    }
    return replaceFile(staged, target);
}

bool moveBack(const QString &installDir, const JournalMove &move)
{
    const QString target = absolute(installDir, move.target);
    if (move.backup.isEmpty()) {
        // The target is new once its staged name is gone.
        if (entryExists(absolute(installDir, move.staged)) || !entryExists(target))
            return true;
        return QFile::remove(target);
    }
    const QString backup = absolute(installDir, move.backup);
    // A backup that is gone was put back already, or never made because the target never moved.
    return !entryExists(backup) || replaceFile(backup, target);
}

bool flushMovedDirectories(const QString &installDir, const InstallJournal &journal)
{
    // A directory the pass made is an entry of its parent, which may have no move of its own.
    QSet<QString> dirs;
    for (const JournalMove &move : journal.moves)
        dirs.insert(QFileInfo(absolute(installDir, move.target)).path());
    for (const QString &dir : journal.created) {
        if (entryExists(absolute(installDir, dir)))
            dirs.insert(QFileInfo(absolute(installDir, dir)).path());
    }
    bool flushed = true;
    for (const QString &dir : dirs)
        flushed = flushDirectory(dir) && flushed;
    return flushed;
}

// Removes each name that exists; false when one stays.
bool removeAll(const QStringList &paths)
{
    bool removed = true;
    for (const QString &path : paths) {
        if (entryExists(path) && !QFile::remove(path))
            removed = false;
    }
    return removed;
}

// The staged files and backups the moves name, once the moves are through in one direction.
bool removeMoveLeftovers(const QString &installDir, const InstallJournal &journal)
{
    QStringList paths;
    for (const JournalMove &move : journal.moves) {
        paths.append(absolute(installDir, move.staged));
        if (!move.backup.isEmpty())
            paths.append(absolute(installDir, move.backup));
    }
    return removeAll(paths) && removeJournal(installDir);
}

void removeCreatedDirectories(const QString &installDir, const InstallJournal &journal)
{
    QStringList created = journal.created;
    // Deepest first: a directory's path is longer than its parent's.
    std::sort(created.begin(), created.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &dir : created)
        QDir().rmdir(absolute(installDir, dir)); // only when empty: never what others put there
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
        journal.stage = InstallJournal::Stage::RollingBack;
        if (!writeJournal(installDir, journal))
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

bool removeStagingLeftovers(const QString &installDir, const InstallJournal &journal)
{
    const QSet<QString> kept(journal.kept.begin(), journal.kept.end());
    QStringList paths;
    for (const QString &dir : journal.dirs) {
        for (const QString &name : reservedNamesIn(absolute(installDir, dir))) {
            const QString relative =
                dir == QLatin1String(".") ? name : dir + QLatin1Char('/') + name;
            if (!kept.contains(relative))
                paths.append(absolute(installDir, relative));
        }
    }
    if (!removeAll(paths))
        return false;
    removeCreatedDirectories(installDir, journal);
    return removeJournal(installDir);
}

Recovery recoverInstallation(const QString &installDir)
{
    InstallJournal journal;
    switch (readJournal(installDir, journal)) {
    case JournalRead::Missing: {
        // A first journal that was never renamed into place, under its fresh name at the top:
        // its pass had staged nothing yet. No release file bears such a name.
        QStringList unfinished;
        for (const QString &name : reservedNamesIn(installDir))
            unfinished.append(absolute(installDir, name));
        removeAll(unfinished);
        removeJournal(installDir);
        return {};
    }
    case JournalRead::Unreadable:
        return {false, QStringLiteral("the journal %1 of an earlier update cannot be read or "
                                      "asks for what no update does; nothing was changed. When "
                                      "no update is running, check the installation against its "
                                      "release (files named .upd-*.part may hold old bytes), "
                                      "then remove the journal")
                           .arg(journalPath(installDir))};
    case JournalRead::Read:
        break;
    }
    CommitOutcome outcome = CommitOutcome::RolledBack;
    switch (journal.stage) {
    case InstallJournal::Stage::Staging:
        removeStagingLeftovers(installDir, journal);
        return {};
    case InstallJournal::Stage::Committing:
        outcome = completeCommit(installDir, journal);
        break;
    case InstallJournal::Stage::RollingBack:
        outcome = completeRollback(installDir, journal);
        break;
    }
    if (outcome == CommitOutcome::Interrupted)
        return {false, QStringLiteral("an earlier update of %1 could not be finished; its old "
                                      "files are kept under the names its journal %2 lists")
                           .arg(installDir, journalPath(installDir))};
    return {};
}
