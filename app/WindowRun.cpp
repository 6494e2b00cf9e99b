#include "app/WindowRun.h"

#include "platform/qt/EndRequest.h"
#include "platform/system/WindowSystem.h"
#include "ui/MainWindow.h"
#include "update/base/RunLog.h"
#include "update/check/UpdateChecker.h"

#include <QGuiApplication>

int runWindow(const UpdateList &updateList, const QString &webPath, const QString &outPath,
              const QString &reStart, const UpdateChecker &checker)
{
    UpdatePlan plan = planFor(updateList, webPath, outPath, reStart);
    plan.message = checker.message();
    return runWindow(plan);
}

int runWindow(const UpdatePlan &plan, const std::function<bool()> &startWaiter)
{
    MainWindow window(plan);
    window.setWaiter(startWaiter);
    if (QGuiApplication::platformName() == QLatin1String("xcb") &&
        !os::x11Composites(qEnvironmentVariable("DISPLAY").toStdString()))
        window.drawWithoutCompositor();
    window.show();
    // A logout ends the run with the files that arrived kept, as a close does.
    const qtos::EndRequest endRequest([&window] { window.endForTheSession(); });
    const int result = QCoreApplication::exec();
    // The pass is over (its transfers abandoned, a commit finished) and the right host started
    // before the run's outcome is told.
    endRunWith(window.finishRun());
    return result;
}
