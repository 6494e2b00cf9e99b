#pragma once

#include "update/UpdateEntry.h"

#include <QString>
#include <QWidget>

#include <memory>

class FileUpdater;
class Ui_MainWindow;

// The update window: asks whether to update the listed files, runs one download pass with its
// progress, and offers to restart the host. Every way out quits the application's event loop.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    MainWindow(const UpdateList &updateList, const QString &webPath, const QString &outPath,
               const QString &reStart, const QString &message);
    // Waits for a download in progress before the widgets go.
    ~MainWindow() override;

private slots:
    void on_ButBudata_clicked();
    void on_ButClose_clicked();
    void on_ButSucceed_clicked();
    void on_ButExit_clicked();
    void on_ButNotAsk_clicked(bool chick);
    void onDownloadProgress(int current, int total, QString fileName);
    void onDownloadFinished(bool success);

private:
    void startHost();

    const std::unique_ptr<Ui_MainWindow> ui;
    UpdateList m_updateList;
    QString m_webPath;
    QString m_outPath;
    QString m_reStart;
    FileUpdater *m_updater = nullptr;
    int m_hostsEnded = 0; // the host's processes ended at confirmation
    bool m_passFailed = false;
    QString m_message;
};
