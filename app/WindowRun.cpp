#include "app/WindowRun.h"

#include "ui/MainWindow.h"
#include "update/base/RunLog.h"
#include "update/check/UpdateChecker.h"

#include <QCoreApplication>

int runWindow(const UpdateList &updateList, const QString &webPath, const QString &outPath,
              const QString &reStart, const UpdateChecker &checker)
{
    const QString message = checker.message();
    MainWindow window(updateList, webPath, outPath, reStart, message);
    window.show();
    const int result = QCoreApplication::exec();
    // The pass is over (its transfers abandoned, a commit finished) and the right host started
    // before the run's outcome is told.
    logOutcome(window.finishRun());
    return result;
}
