#include "app/WindowModule.h"
#include "app/WindowRun.h"

#include <QApplication>

extern "C" int updaterRunWindow(int &argc, char **argv, const UpdatePlan &plan,
                                const std::function<bool()> &startWaiter)
{
    QApplication application(argc, argv);
    return runWindow(plan, startWaiter);
}
