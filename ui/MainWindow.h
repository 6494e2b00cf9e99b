#pragma once

#include "ui/TransferRate.h"
#include "update/UpdateEntry.h"
#include "update/base/RunLog.h"
#include "update/install/HostProgram.h"
#include "update/plan/UpdatePlan.h"

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class FileUpdater;
class QProgressBar;
class Ui_MainWindow;

// The update window: asks whether to update the listed files, runs one download pass with its
// progress while the host goes on running, asks before the host is closed to install, and offers
// to start the host. Every way out quits the application's event loop, and every way out after
// the host was closed gives the person an application back: the new one after an installation,
// the old one when nothing was installed.
class MainWindow : public QWidget {
    Q_OBJECT

public:
    MainWindow(const UpdateList &updateList, const QString &webPath, const QString &outPath,
               const QString &reStart, const QString &message);
    // The window of a plan: its files listed, its message asked, its pass run on confirmation.
    explicit MainWindow(const UpdatePlan &plan);
    // Finishes the run (finishRun) before the widgets go.
    ~MainWindow() override;

    // For a screen that does not compose translucent windows (no compositing manager), where the
    // translucent area would be drawn black: the window is cut to its panel instead, rounded
    // corners and all. Call before show().
    void drawWithoutCompositor();

    // What starts the install that waits for the programs to exit, when the person leaves the
    // window at the question to close them, every file verified (true when it started).
    void setWaiter(std::function<bool()> start) { m_startWaiter = std::move(start); }
    // The person's session ends (a logout): the run ends as a close ends it, but no program is
    // started.
    void endForTheSession();
    // Ends what the confirmation started: stops the pass (abandoning its transfers; a commit in
    // progress is finished first), then starts the host the person should have now, unless their
    // session is ending. Returns the run's outcome. A second call does nothing more.
    RunOutcome finishRun();

private slots:
    void on_ButBudata_clicked();
    void on_ButClose_clicked();
    void on_ButSucceed_clicked();
    void on_ButExit_clicked();
    void on_ButNotAsk_clicked(bool chick);
    void onDownloadProgress(int current, int total, QString fileName);
    void onDownloadFinished(bool success);
    void onStageProgress(int stage, qint64 received, qint64 expected);
    void onQuestionAsked(int question, QStringList programs);
    void onSkipClicked();

protected:
    // Enter presses the focused button, else the page's own (确定, 完成); Esc leaves (取消,
    // 退出). A button that is disabled is not pressed by either.
    void keyPressEvent(QKeyEvent *event) override;
    // A drag anywhere on the panels moves the window, which has no frame to be dragged by.
    void mousePressEvent(QMouseEvent *event) override;
    // The panels' moves and sizes, for the window cut to them.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // What the label shows while the pass goes on: the file's lines and the bytes' line.
    void showProgress();
    // The window cut to the page's panel, when it is drawn without a compositor.
    void cutToPanel();
    QString elided(const QString &text) const;

    const std::unique_ptr<Ui_MainWindow> ui;
    UpdatePlan m_plan;
    FileUpdater *m_updater = nullptr;
    HostProgram *m_host = nullptr; // the updater's, once there is one
    bool m_passEnded = false;
    int m_question = -1; // the PassSink::Question the pass waits on, -1 for none
    bool m_sessionEnding = false;
    std::function<bool()> m_startWaiter;
    bool m_cut = false;   // to its panel: drawn without a compositor
    RunOutcome m_outcome; // once the run is finished
    QString m_fileLines, m_bytesLine;
    // The bytes as a bar under the lines (the panel's sheet styles it by this name, ProgressCtrl),
    // and their rate.
    QProgressBar *m_bar = nullptr;
    TransferRate m_rate;
    QElapsedTimer m_clock;
};
