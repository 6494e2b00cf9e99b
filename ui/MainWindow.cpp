#include "ui/MainWindow.h"

#include "platform/ProcessControl.h"
#include "ui/Preferences.h"
#include "ui_MainWindow.h"
#include "update/base/Diagnostics.h"
#include "update/install/FileUpdater.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTextOption>

MainWindow::MainWindow(const UpdateList &updateList, const QString &webPath, const QString &outPath,
                       const QString &reStart, const QString &message)
    : QWidget(nullptr), ui(new Ui_MainWindow), m_updateList(updateList), m_webPath(webPath),
      m_outPath(outPath), m_reStart(reStart), m_message(message)
{
    ui->setupUi(this);
    // Frameless and translucent: only the two rounded panels of the form are drawn.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    // A tool window does not end the application when the window system closes it (Alt+F4, a
    // logout); this one must, at every stage. Set after the flags, which reset it.
    setAttribute(Qt::WA_QuitOnClose);

    QTextOption option = ui->textEdit->document()->defaultTextOption();
    option.setAlignment(Qt::AlignCenter);
    ui->textEdit->document()->setDefaultTextOption(option);

    if (!m_message.isEmpty()) {
        ui->label->setWordWrap(true);
        ui->label->setText(m_message);
    }

    // One call for the whole list: appending line by line lays the document out again each time,
    // minutes for a large release. Plain text, so a path that looks like markup shows as written.
    QStringList lines{QStringLiteral("====需要跟新的文件====")};
    lines.reserve(m_updateList.size() + 1);
    for (const UpdateEntry &entry : m_updateList)
        lines.append(entry.path);
    ui->textEdit->setPlainText(lines.join(QLatin1Char('\n')));

    // setChecked emits no clicked(), so building the window writes nothing.
    ui->ButNotAsk->setChecked(false);
    const std::unique_ptr<QSettings> settings(openPreferences(QString()));
    if (settings->contains(QLatin1String(preferencePromptKey)))
        ui->ButNotAsk->setChecked(
            settings->value(QLatin1String(preferencePromptKey), QVariant()).toBool());
}

// The worker's destructor waits for the file in progress. The form holder, a mere record of
// pointers, goes with the members.
MainWindow::~MainWindow()
{
    delete m_updater;
}

void MainWindow::on_ButBudata_clicked()
{
    ui->stackedWidget->setCurrentWidget(ui->page_2);
    ui->InfoLabel->setText(QStringLiteral("正在准备下载..."));
    m_updater = new FileUpdater(m_updateList, m_webPath, m_outPath, this);
    m_updater->setHostProgram(m_reStart);
    connect(m_updater, &FileUpdater::progressUpdated, this, &MainWindow::onDownloadProgress);
    connect(m_updater, &FileUpdater::finished, this, &MainWindow::onDownloadFinished);
    // The host must let go of its files before they are replaced: this installation's host, not
    // every program of its name.
    terminateProgramProcesses(m_updater->hostPath(), &m_hostsEnded);
    m_updater->start();
}

void MainWindow::on_ButClose_clicked()
{
    QCoreApplication::quit();
}

void MainWindow::on_ButSucceed_clicked()
{
    // The button is enabled only once a pass succeeded.
    startHost();
    QCoreApplication::quit();
}

void MainWindow::on_ButExit_clicked()
{
    // The person confirmed an update that ended their application and got nothing in return: the
    // old one comes back, but only when not a file of it was replaced.
    if (m_passFailed && m_hostsEnded > 0 && m_updater->installationUnchanged())
        startHost();
    QCoreApplication::quit();
}

void MainWindow::startHost()
{
    // The file the pass installs as the host, by the same path rule.
    const QString host = m_updater ? m_updater->hostPath() : QString();
    if (!host.isEmpty() && !launchProgram(host))
        reportProblem(QStringLiteral("cannot start the host ") + host);
}

void MainWindow::on_ButNotAsk_clicked(bool chick)
{
    const std::unique_ptr<QSettings> settings(openPreferences(QString()));
    settings->setValue(QLatin1String(preferencePromptKey), QVariant(chick));
    // The file is written when the settings object goes, at the end of this scope.
}

void MainWindow::onDownloadProgress(int current, int total, QString fileName)
{
    // A name too long for the label is shortened in the middle, where its directory and its own
    // name both stay readable, so the label never widens the window. It goes in last, so a "%1"
    // inside it stays as written.
    const int room = ui->InfoLabel->contentsRect().width();
    const QString shown =
        ui->InfoLabel->fontMetrics().elidedText(fileName, Qt::ElideMiddle, qMax(room, 1));
    ui->InfoLabel->setText(
        QStringLiteral("正在下载 (%1/%2):\n%3").arg(current).arg(total).arg(shown));
}

void MainWindow::onDownloadFinished(bool success)
{
    if (success) {
        ui->InfoLabel->setText(QStringLiteral("✅ 下载完成！\n即将启动新程序..."));
        ui->ButSucceed->setEnabled(true);
    } else {
        ui->InfoLabel->setText(QStringLiteral("❌ 下载失败！"));
        m_passFailed = true;
    }
    ui->ButExit->setEnabled(true);
}
