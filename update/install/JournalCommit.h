#pragma once

#include "update/base/Installation.h"
#include "update/install/InstallJournal.h"

#include "platform/files/FileStamp.h"

#include <QString>

#include <map>

// Carrying out what a journal lists: by the pass that wrote it, and by the next start when that
// pass was ended before its end (Recovery). Every step first looks at what is on disk, so a step
// that is done twice does no harm, and no step removes the last copy of an old file's bytes.

enum class CommitOutcome {
    Installed,   // every target holds its new file, on the device
    RolledBack,  // a move failed; every target holds its old file again
    Interrupted, // a flush or a restore failed: the journal and every backup stay for the next
                 // start
};

// The outcome, and what failed on the way to it in the system's words (empty when nothing did).
struct CommitResult {
    CommitOutcome outcome = CommitOutcome::Interrupted;
    QString problem;
};

// What the pass that staged the files knows of them, for its own commit: the stamp each staged
// file had on its descriptor once it was verified (by the staged file's journal path); the commit
// fills in the stamp each one has, installed, on the descriptor it moved it by (by the target's
// journal path). The next start's replay knows none of this.
struct StagedStamps {
    std::map<QString, os::FileStamp> verified;
    std::map<QString, os::FileStamp> installed;
    // A removal's target as the pass last hashed it (by the target's journal path).
    std::map<QString, os::FileStamp> removable;
};

// Moves the journal's staged files over their targets, each old file first kept under its
// backup name, then flushes the changed directories and removes the backups and the journal. When
// a move fails, the journal turns to rolling back and the old files go back. With live (the pass
// that staged them), each staged file must still be the one verified, the same in every part of
// its stamp, right before its move; one that is gone or differs fails the commit, which rolls
// back. Without it (the replay), a staged file that is gone has been moved already. A removal
// moves its target to its backup; with live, the target must still have the stamp it was hashed
// with. Once everything is on the disk the backups go, then each folder the removals left empty
// (a folder that cannot go stays, with a line; it never fails the commit).
CommitResult completeCommit(const Installation &installation, InstallJournal &journal,
                            StagedStamps *live = nullptr);

// Puts every old file back from its backup and removes the targets that did not exist before, in
// reverse order, then removes what the pass left and the journal. Goes on past a failed step.
CommitResult completeRollback(const Installation &installation, const InstallJournal &journal);
