#include "update/install/Recovery.h"

#include "update/install/InstallJournal.h"
#include "update/install/JournalCommit.h"
#include "update/install/JournalSweep.h"

Result<> recoverInstallation(const Installation &installation)
{
    InstallJournal journal;
    switch (readJournal(installation, journal)) {
    case JournalRead::Missing: {
        // A first journal that was never renamed into place, under its fresh name at the top:
        // its pass had staged nothing yet. No release file bears such a name.
        noteLeftovers(removeReservedFilesIn(installation, {QStringLiteral(".")}, {}));
        noteLeftovers(removeJournal(installation));
        return Result<>::success();
    }
    case JournalRead::Unreadable:
        return Result<>::failure(
            QStringLiteral("the journal %1 of an earlier update cannot be read or asks for what "
                           "no update does; nothing was changed. When no update is running, "
                           "check the installation against its release (files named .upd-*.part "
                           "may hold old bytes), then remove the journal")
                .arg(journalPath(installation)));
    case JournalRead::Read:
        break;
    }
    CommitResult carried;
    switch (journal.stage) {
    case InstallJournal::Stage::Staging:
        // What a stopped pass fetched waits for the next pass that asks for those bytes.
        noteLeftovers(journal.arrived.empty() ? removeStagingLeftovers(installation, journal)
                                              : removeAllButArrived(installation, journal));
        return Result<>::success();
    case InstallJournal::Stage::Committing:
        carried = completeCommit(installation, journal);
        break;
    case InstallJournal::Stage::RollingBack:
        carried = completeRollback(installation, journal);
        break;
    }
    if (carried.outcome == CommitOutcome::Interrupted)
        return Result<>::failure(
            QStringLiteral("an earlier update of %1 could not be finished (%3); its old files are "
                           "kept under the names its journal %2 lists")
                .arg(installation.path(), journalPath(installation), carried.problem));
    return Result<>::success();
}
