#pragma once

#include "update/UpdateEntry.h"
#include "update/plan/UpdatePlan.h"

#include <QString>

#include <functional>

class UpdateChecker;

// Shows the update window for a non-empty update list and runs the event loop until the window
// ends it, then finishes the run (the pass stopped or its commit finished, the right host started)
// and tells its outcome. The window, and with it every transfer, is gone when it returns. Returns
// the event loop's result, the process exit code.
int runWindow(const UpdateList &updateList, const QString &webPath, const QString &outPath,
              const QString &reStart, const UpdateChecker &checker);
// The same for a plan, which holds all of that. startWaiter: what starts the install that waits
// for the programs to exit, when the person leaves the window at the question to close them
// (true when it started); empty for none.
int runWindow(const UpdatePlan &plan, const std::function<bool()> &startWaiter = {});
