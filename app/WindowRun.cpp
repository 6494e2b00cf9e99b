#include "app/WindowRun.h"

#include "ui/MainWindow.h"
#include "update/check/UpdateChecker.h"

#include <QCoreApplication>

#include <curl/curl.h>

int runWindow(const UpdateList &updateList, const QString &webPath, const QString &outPath,
              const QString &reStart, const UpdateChecker &checker)
{
    const QString message = checker.message();
    int result = 0;
    {
        MainWindow window(updateList, webPath, outPath, reStart, message);
        window.show();
        result = QCoreApplication::exec();
    } // the window, and with it the worker thread, is gone before libcurl is released
    curl_global_cleanup();
    return result;
}
