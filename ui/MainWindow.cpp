#include "ui/MainWindow.h"

#include "ui/PlanLines.h"
#include "ui/Preferences.h"
#include "ui/ReleaseNotes.h"
#include "ui/WrappedText.h"
#include "ui_MainWindow.h"
#include "update/base/CountText.h"
#include "update/base/Diagnostics.h"
#include "update/check/InstalledVersion.h"
#include "update/check/PassMemory.h"
#include "update/check/SkippedRelease.h"
#include "update/install/FileUpdater.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QLocale>
#include <QMouseEvent>
#include <QPainterPath>
#include <QProgressBar>
#include <QRegion>
#include <QSettings>
#include <QWindow>

namespace {

// Bytes as a person reads them, in decimal units: "850 B", "12.3 MB".
QString byteCount(qint64 bytes)
{
    const QLocale c = QLocale::c();
    if (bytes < 1000)
        return QStringLiteral("%1 B").arg(bytes);
    const char *units[] = {"kB", "MB", "GB", "TB"};
    double value = double(bytes) / 1000;
    int unit = 0;
    while (value >= 999.95 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    return c.toString(value, 'f', 1) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

// The plan's lines in the list, centred, each drawn only when it is in sight: a release of
// 200,000 files is listed at once, where a text document of them took most of a second to build
// and as long again to lay out. A path too wide for the list is shortened in its middle and shown
// whole in its tool tip. Selected lines are copied as text, one a line.
void listLines(QListView *view, const UpdatePlan &plan)
{
    auto *lines = new PlanLines(plan, view);
    view->setModel(lines);
    view->setUniformItemSizes(true);
    view->setTextElideMode(Qt::ElideMiddle);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto *copy = new QAction(view);
    copy->setShortcut(QKeySequence::Copy);
    copy->setShortcutContext(Qt::WidgetShortcut);
    view->addAction(copy);
    QObject::connect(copy, &QAction::triggered, view, [view, lines] {
        QGuiApplication::clipboard()->setText(
            lines->text(view->selectionModel()->selectedIndexes()));
    });
}

UpdatePlan withMessage(UpdatePlan plan, const QString &message)
{
    plan.message = message;
    return plan;
}

} // namespace

MainWindow::MainWindow(const UpdateList &updateList, const QString &webPath, const QString &outPath,
                       const QString &reStart, const QString &message)
    : MainWindow(withMessage(planFor(updateList, webPath, outPath, reStart), message))
{}

MainWindow::MainWindow(const UpdatePlan &plan)
    : QWidget(nullptr), ui(new Ui_MainWindow), m_plan(plan)
{
    ui->setupUi(this);
    // The form's buttons draw no border, so the one the keyboard is on gets one of its own: its
    // own sheet wins over the panel's, for that state alone.
    for (QPushButton *button : {ui->ButBudata, ui->ButClose, ui->ButSucceed, ui->ButExit})
        button->setStyleSheet(QStringLiteral("QPushButton:focus { border: 2px solid #ffffff; }"));
    m_bar = new QProgressBar(ui->CentWidget);
    m_bar->setObjectName(QStringLiteral("ProgressCtrl"));
    m_bar->setRange(0, 0); // busy until the bytes expected are known
    m_bar->setFixedSize(420, 22);
    ui->verticalLayout->insertWidget(ui->verticalLayout->indexOf(ui->InfoLabel) + 1, m_bar, 0,
                                     Qt::AlignHCenter);
    // Frameless and translucent: only the two rounded panels of the form are drawn.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    // A tool window does not end the application when the window system closes it (Alt+F4, a
    // logout); this one must, at every stage. Set after the flags, which reset it.
    setAttribute(Qt::WA_QuitOnClose);

    if (!m_plan.message.isEmpty()) {
        ui->label->setWordWrap(true);
        ui->label->setText(m_plan.message);
    }

    listLines(ui->textEdit, m_plan);

    // What is offered: the release's version where the manifest names it, and the bytes the pass
    // will fetch (a patch counts as its own size).
    QStringList offered;
    if (!m_plan.version.isEmpty()) {
        const QString installed = InstalledVersion(*m_plan.installation, m_plan.cacheDir).read();
        offered.append((installed.isEmpty() ? QString() : installed + QLatin1Char(' ')) +
                       QStringLiteral("→ ") + m_plan.version);
    }
    if (const qint64 bytes = m_plan.bytesToFetch(); bytes >= 0)
        offered.append(QStringLiteral("下载 ") + byteCount(bytes));
    auto *release = new QLabel(offered.join(QStringLiteral(" · ")), ui->AskWidget);
    release->setObjectName(QStringLiteral("ReleaseLine"));
    release->setAlignment(Qt::AlignCenter);
    release->setStyleSheet(QStringLiteral("color: rgb(255, 255, 255); font: 75 12pt \"Arial\";"));
    release->setTextFormat(Qt::PlainText);
    release->setVisible(!offered.isEmpty());
    ui->verticalLayout_3->insertWidget(ui->verticalLayout_3->indexOf(ui->label) + 1, release);

    // The release's notes above the list, scrolled within a few lines.
    if (!m_plan.notes.isEmpty()) {
        auto *notes = new ReleaseNotes(m_plan.notes, m_plan.notesMarkdown, ui->AskWidget);
        notes->setStyleSheet(QStringLiteral(
            "QTextBrowser { background-color: rgba(255, 255, 255, 24); color: rgb(255, 255, 255);"
            " border: none; border-radius: 6px; font: 11pt \"Arial\"; }"));
        notes->setMaximumHeight(110);
        ui->verticalLayout_3->insertWidget(ui->verticalLayout_3->indexOf(ui->textEdit), notes);
    }

    // A named release may be skipped: not offered again on this installation until another is.
    if (!m_plan.version.isEmpty() && m_plan.manifestSha256.size() == 32) {
        auto *skip = new QPushButton(QStringLiteral("跳过此版本"), ui->AskWidget);
        skip->setObjectName(QStringLiteral("ButSkip"));
        skip->setFlat(true);
        skip->setCursor(Qt::PointingHandCursor);
        skip->setStyleSheet(
            QStringLiteral("QPushButton { border: none; background: transparent; color: #9fd3ff; "
                           "text-decoration: underline; font: 10pt \"Arial\"; padding: 0 6px; }"
                           "QPushButton:focus { border: 1px solid #ffffff; }"));
        ui->horizontalLayout_3->insertWidget(0, skip);
        connect(skip, &QPushButton::clicked, this, &MainWindow::onSkipClicked);
    }

    // setChecked emits no clicked(), so building the window writes nothing.
    ui->ButNotAsk->setChecked(false);
    const std::unique_ptr<QSettings> settings(openPreferences(QString()));
    if (settings->contains(QLatin1String(preferencePromptKey)))
        ui->ButNotAsk->setChecked(
            settings->value(QLatin1String(preferencePromptKey), QVariant()).toBool());

    // A logout closes the window too: the person is leaving, and gets no program started.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this] { m_sessionEnding = true; });
}

void MainWindow::endForTheSession()
{
    m_sessionEnding = true;
    QCoreApplication::quit();
}

// The form holder, a mere record of pointers, goes with the members.
MainWindow::~MainWindow()
{
    finishRun();
}

RunOutcome MainWindow::finishRun()
{
    if (!m_outcome.word.isEmpty())
        return m_outcome;
    if (!m_updater) {
        const QString offered = counted(m_plan.files.size(), "file", "files") +
                                (m_plan.removals.isEmpty()
                                     ? QString()
                                     : QStringLiteral(" and ") +
                                           counted(m_plan.removals.size(), "removal", "removals"));
        m_outcome = {QStringLiteral("declined"), offered,
                     QStringLiteral("offered %1, not taken").arg(offered)};
        return m_outcome;
    }
    // Left at the question to close the programs, every file verified: they install once the
    // programs have exited, by a waiter that outlives the window.
    const bool waitToInstall =
        m_question == int(PassSink::Question::CloseToInstall) && !m_sessionEnding;
    // Waits for the commit when one is under way; a download is abandoned.
    m_updater->finish();
    const PassOutcome outcome = m_updater->outcome();
    if (!m_sessionEnding)
        m_host->startAfter(outcome);
    if (waitToInstall && outcome == PassOutcome::NotInstalled && m_startWaiter && m_startWaiter()) {
        m_outcome = {QStringLiteral("install-on-exit"), QString(),
                     QStringLiteral("installs once the programs have exited")};
        return m_outcome;
    }
    switch (outcome) {
    case PassOutcome::Installed: {
        QString done = counted(m_updater->installedFiles(), "file", "files");
        if (m_updater->removedFiles() > 0)
            done += QStringLiteral(", removed %1").arg(m_updater->removedFiles());
        m_outcome = {QStringLiteral("installed"), done, QStringLiteral("installed ") + done};
        break;
    }
    case PassOutcome::NotInstalled:
        m_outcome = m_passEnded
                        ? RunOutcome{QStringLiteral("failed"), QStringLiteral("nothing changed"),
                                     QStringLiteral("failed, nothing changed")}
                        : RunOutcome{QStringLiteral("declined"), QStringLiteral("nothing changed"),
                                     QStringLiteral("left by the person, nothing changed")};
        break;
    case PassOutcome::Interrupted:
        m_outcome = {QStringLiteral("interrupted"),
                     QStringLiteral("the next start finishes or undoes the update"),
                     QStringLiteral("failed, the next start finishes or undoes the update")};
        break;
    }
    return m_outcome;
}

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    const bool prompt = ui->stackedWidget->currentWidget() != ui->page_2;
    // Closing the person's programs is a choice made with a click, never by a key held down.
    const auto takesKey = [this](QPushButton *button) {
        return button != ui->ButSucceed || m_question < 0;
    };
    QPushButton *pressed = nullptr;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        pressed = qobject_cast<QPushButton *>(focusWidget());
        if (!pressed)
            pressed = prompt ? ui->ButBudata : ui->ButSucceed;
        if (!takesKey(pressed))
            pressed = nullptr;
        break;
    case Qt::Key_Escape:
        pressed = prompt ? ui->ButClose : ui->ButExit;
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    if (pressed && pressed->isEnabled() && pressed->isVisible())
        pressed->click();
    event->accept();
}

void MainWindow::drawWithoutCompositor()
{
    m_cut = true;
    setAttribute(Qt::WA_TranslucentBackground, false);
    ui->AskWidget->installEventFilter(this);
    ui->CentWidget->installEventFilter(this);
    cutToPanel();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Resize || event->type() == QEvent::Move ||
        event->type() == QEvent::Show)
        cutToPanel();
    return QWidget::eventFilter(watched, event);
}

// The panels' own sheets round their corners by 20 px.
void MainWindow::cutToPanel()
{
    if (!m_cut)
        return;
    QWidget *panel =
        ui->stackedWidget->currentWidget() == ui->page_2 ? ui->CentWidget : ui->AskWidget;
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QRect(panel->mapTo(this, QPoint(0, 0)), panel->size())), 20, 20);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

void MainWindow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && windowHandle() && windowHandle()->startSystemMove())
        event->accept();
    else
        QWidget::mousePressEvent(event);
}

void MainWindow::on_ButBudata_clicked()
{
    ui->stackedWidget->setCurrentWidget(ui->page_2);
    cutToPanel();
    ui->InfoLabel->setText(QStringLiteral("正在准备下载..."));
    // The person works on beside the download: the window goes into the task bar, where it can
    // be minimised, and no longer stays above everything; 退出 stops the download.
    const QPoint at = pos();
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setAttribute(Qt::WA_QuitOnClose); // reset by the flags
    move(at);
    show();
    ui->ButExit->setEnabled(true);
    m_updater = new FileUpdater(m_plan, this);
    m_updater->setAsking(true);
    m_updater->setRemember([plan = m_plan](const std::vector<InstalledFile> &files) {
        rememberInstalled(plan, files);
    });
    m_host = &m_updater->host();
    connect(m_updater, &FileUpdater::progressUpdated, this, &MainWindow::onDownloadProgress);
    connect(m_updater, &FileUpdater::finished, this, &MainWindow::onDownloadFinished);
    connect(m_updater, &FileUpdater::stageProgress, this, &MainWindow::onStageProgress);
    connect(m_updater, &FileUpdater::questionAsked, this, &MainWindow::onQuestionAsked);
    m_updater->start();
}

void MainWindow::onSkipClicked()
{
    const QString &version = m_plan.version;
    if (const Result<> kept =
            SkippedRelease(*m_plan.installation).skip(version, m_plan.manifestSha256);
        !kept)
        reportProblem(QStringLiteral("cannot remember that version %1 is skipped: %2")
                          .arg(version, kept.problem()));
    m_outcome = {QStringLiteral("skipped"), version,
                 QStringLiteral("version %1 skipped by the person").arg(version)};
    QCoreApplication::quit();
}

void MainWindow::on_ButClose_clicked()
{
    QCoreApplication::quit();
}

void MainWindow::on_ButSucceed_clicked()
{
    if (m_question >= 0) {
        m_question = -1;
        ui->ButSucceed->setEnabled(false);
        ui->InfoLabel->setText(QStringLiteral("正在关闭…"));
        m_updater->answer(true);
        return;
    }
    // Otherwise the button is enabled only once a pass installed.
    m_host->start();
    QCoreApplication::quit();
}

// After a success the new host starts, as the page promises; after a failure the old one, when
// the confirmation ended it: the person should not be left without their application.
void MainWindow::on_ButExit_clicked()
{
    finishRun();
    QCoreApplication::quit();
}

void MainWindow::on_ButNotAsk_clicked(bool chick)
{
    const std::unique_ptr<QSettings> settings(openPreferences(QString()));
    settings->setValue(QLatin1String(preferencePromptKey), QVariant(chick));
    // The file is written when the settings object goes, at the end of this scope.
}

// A text too long for the label is shortened in the middle, where a path's directory and its own
// name both stay readable, so the label never widens the window.
QString MainWindow::elided(const QString &text) const
{
    const int room = ui->InfoLabel->contentsRect().width();
    return ui->InfoLabel->fontMetrics().elidedText(text, Qt::ElideMiddle, qMax(room, 1));
}

void MainWindow::showProgress()
{
    ui->InfoLabel->setText(m_bytesLine.isEmpty() ? m_fileLines
                                                 : m_fileLines + QLatin1Char('\n') + m_bytesLine);
}

void MainWindow::onDownloadProgress(int current, int total, QString fileName)
{
    // The name goes in last, so a "%1" inside it stays as written.
    m_fileLines =
        QStringLiteral("正在下载 (%1/%2):\n%3").arg(current).arg(total).arg(elided(fileName));
    showProgress();
}

void MainWindow::onStageProgress(int stage, qint64 received, qint64 expected)
{
    if (m_passEnded)
        return;
    switch (stage) {
    case ProgressEvent::AwaitingHost:
        ui->InfoLabel->setText(QStringLiteral("正在关闭…"));
        return;
    case ProgressEvent::Installing:
        ui->InfoLabel->setText(QStringLiteral("正在安装新版本..."));
        return;
    default:
        break;
    }
    m_bytesLine = expected < 0
                      ? byteCount(received)
                      : QStringLiteral("%1 / %2 (%3%)")
                            .arg(byteCount(received), byteCount(expected))
                            .arg(expected > 0 ? qMin<qint64>(100, received * 100 / expected) : 100);
    if (!m_clock.isValid())
        m_clock.start();
    m_rate.add(received, m_clock.elapsed());
    if (const QString rate = m_rate.text(expected); !rate.isEmpty())
        m_bytesLine += QStringLiteral(", ") + rate;
    if (expected > 0) {
        m_bar->setRange(0, 1000);
        m_bar->setValue(int(qMin<qint64>(1000, received * 1000 / expected)));
    } else {
        m_bar->setRange(0, 0);
    }
    if (!m_fileLines.isEmpty())
        showProgress();
}

void MainWindow::onQuestionAsked(int question, QStringList programs)
{
    m_question = question;
    const QString names = programs.join(QStringLiteral("、"));
    if (question == int(PassSink::Question::CloseToInstall)) {
        m_bar->setRange(0, 1000);
        m_bar->setValue(1000);
        // Only the host is started again afterwards.
        ui->InfoLabel->setText(
            QStringLiteral("✅ 下载完成！\n安装前将关闭：") + elided(names) +
            (programs.size() > 1 ? QStringLiteral("\n其他程序不会重新启动") : QString()));
        ui->ButSucceed->setText(QStringLiteral("关闭并安装"));
    } else {
        ui->InfoLabel->setText(elided(names) + QStringLiteral(" 仍在运行。\n强制关闭后安装？"));
        ui->ButSucceed->setText(QStringLiteral("强制关闭"));
    }
    ui->ButSucceed->setEnabled(true);
}

void MainWindow::onDownloadFinished(bool success)
{
    m_passEnded = true;
    m_question = -1;
    ui->ButSucceed->setText(QStringLiteral("完成"));
    // The person agreed to close the host to install: they get the new one at once.
    if (success && m_host->ended() > 0) {
        m_host->start();
        QCoreApplication::quit();
        return;
    }
    if (success) {
        m_bar->setRange(0, 1000);
        m_bar->setValue(1000);
        ui->InfoLabel->setText(QStringLiteral("✅ 下载完成！\n即将启动新程序..."));
        ui->ButSucceed->setEnabled(true);
    } else {
        ui->ButSucceed->setEnabled(false);
        m_bar->hide(); // the lines say what happened; a bar would go on looking busy
        // What ended the pass, on up to three lines cut at their end, for the person who calls
        // support; a pass refused before it began downloaded nothing and says so.
        const QString why = m_updater->failure();
        const QString heading = m_updater->refusedBeforeStart() ? QStringLiteral("❌ 无法开始更新！")
                                                                : QStringLiteral("❌ 下载失败！");
        ui->InfoLabel->setText(why.isEmpty()
                                   ? heading
                                   : heading + QLatin1Char('\n') +
                                         wrappedText(why, ui->InfoLabel->font(),
                                                     ui->InfoLabel->contentsRect().width(), 3));
    }
    ui->ButExit->setEnabled(true);
}
