#pragma once

#include "update/UpdateEntry.h"

#include <QString>

class UpdateChecker;

// Shows the update window for a non-empty update list and runs the event loop until the window
// ends it. Destroys the window (which waits for a download in progress) before it releases
// libcurl's global state. Returns the event loop's result, the process exit code.
int runWindow(const UpdateList &updateList, const QString &webPath, const QString &outPath,
              const QString &reStart, const UpdateChecker &checker);
