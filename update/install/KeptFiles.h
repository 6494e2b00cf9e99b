#pragma once

#include "platform/files/OpenFile.h"
#include "update/base/Installation.h"
#include "update/install/InstallJournal.h"
#include "update/plan/UpdatePlan.h"

#include <map>
#include <memory>

// What a pass that installed nothing (stopped, failed, killed, the power gone) fetched, kept for
// the next pass that asks for the same bytes at the same target: its staged files stay where
// they were staged, and the journal, still at its staging stage, names each with what it holds
// (see ArrivedFile). Nothing of it is trusted: its bytes are hashed again from the descriptor
// the next pass installs it by.

struct KeptFile {
    ArrivedFile record;
    std::unique_ptr<os::OpenFile> file; // open for reading and writing
    qint64 held = 0;                    // the bytes in it, at most the listed size
};

// Removes the kept files plan does not ask for (another target, other bytes, or no plan file at
// all when the installation is up to date), and the journal with the last of them, and tells each
// file of plan the bytes kept for it (PlannedFile::kept, found as takeKeptFiles finds them): what
// the question counts as still to fetch. Only once the manifest has been read: a server that
// cannot be reached costs no kept byte.
void sweepKeptFiles(const Installation &installation, UpdatePlan &plan);

// The kept files plan asks for, by their index in plan.files, each opened through its folder as
// a regular file of the calling user with no other name, never through a link; one that is not
// that, or holds more than its listed size, or (verified) other than that size, is not taken and
// goes with the pass's leftovers.
std::map<int, KeptFile> takeKeptFiles(const Installation &installation, const UpdatePlan &plan);
