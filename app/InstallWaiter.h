#pragma once

#include "update/plan/UpdatePlan.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

// The first argument that starts the updater as a waiter, before the four of the host.
constexpr char waiterFlag[] = "--install-when-closed";

// What the updater does when the person left the window while the programs that hold the
// installation's files were running, every file already verified: it installs once they have all
// exited, closing nothing and starting nothing.

// Waits for the lock of installation (the window that started this holds it until it is gone,
// at most 10 s), says it waits (WaitingUpdate), then until no program holds the files of the plan
// check() makes (the manifest read again, so a newer release is what installs): waits for their
// exits, looks again, and installs with the files the window's pass kept. SIGTERM or SIGHUP (a
// logout) ends the wait with nothing installed and the files kept. Returns the exit code; the
// run's outcome goes to the log.
int waitThenInstall(const std::shared_ptr<const Installation> &installation,
                    const std::function<std::optional<UpdatePlan>()> &check);
