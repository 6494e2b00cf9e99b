#pragma once

// The window and the toolkit's widgets, where a run that shows the window finds them: on Linux a
// module beside the executable (updater-window.so), loaded only by such a run, so that a run that
// finds everything up to date loads no widget, font or window-system library; on Windows linked
// into the executable.

#include "update/base/Result.h"
#include "update/plan/UpdatePlan.h"

#include <functional>

// The module's one entry point, found by this name: makes the application object from argc and
// argv (which takes the toolkit's own options), then runs the window for plan as runWindow does.
extern "C" int updaterRunWindow(int &argc, char **argv, const UpdatePlan &plan,
                                const std::function<bool()> &startWaiter);

// updaterRunWindow through the module, which stays loaded for the process's life: the event loop's
// result, or why the module cannot be loaded.
Result<int> runWindowModule(int &argc, char **argv, const UpdatePlan &plan,
                            const std::function<bool()> &startWaiter);
