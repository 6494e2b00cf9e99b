#include "app/WindowModule.h"

// Linked in: the window's code is part of updater.exe, the toolkit's DLLs loaded as it starts.
Result<int> runWindowModule(int &argc, char **argv, const UpdatePlan &plan,
                            const std::function<bool()> &startWaiter)
{
    return updaterRunWindow(argc, argv, plan, startWaiter);
}
