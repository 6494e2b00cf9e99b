#include "Processes.h"
#include "Programs.h"
#include "TestFiles.h"
#include "TestServer.h"
#include "Wait.h"

#include "platform/system/WindowSystem.h"
#include "ui/MainWindow.h"

#include <QProcess>
#include <QPushButton>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Where a button sits inside the window, laid out by the same code and fonts as the real one.
QPoint buttonCentre(const UpdateList &list, const char *name)
{
    MainWindow window(list, QString(), QString(), QString(), QString());
    auto *button = window.findChild<QPushButton *>(QLatin1String(name));
    auto *pages = window.findChild<QStackedWidget *>();
    for (int i = 0; i < pages->count(); ++i) {
        if (pages->widget(i)->isAncestorOf(button))
            pages->setCurrentIndex(i);
    }
    window.show();
    return button->mapTo(&window, button->rect().center());
}

// An X client run to its end, under the test's display: xdotool unless another is named.
ProgramRun xClient(const QStringList &arguments, const QProcessEnvironment &env,
                   const QString &program = QStringLiteral("xdotool"))
{
    ProgramOptions options;
    options.environment = env;
    options.timeoutMs = 20000;
    return runProgram(program, arguments, options);
}

// A process whose standard error is the write end of a pipe of the test's, set up in the child.
class PipedProcess : public QProcess {
public:
    explicit PipedProcess(int errorPipe) : m_pipe(errorPipe) {}

protected:
    void setupChildProcess() override { ::dup2(m_pipe, STDERR_FILENO); }

private:
    int m_pipe;
};

} // namespace

// The real updater on a real X server, driven with the mouse as a person would.
class EndToEndTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() ||
            QStandardPaths::findExecutable("xdotool").isEmpty())
            QSKIP("needs Xvfb and xdotool");
        // The server picks a free display itself and writes its number once it accepts clients.
        // Without -noreset it resets whenever its last client leaves, and refuses whoever
        // connects meanwhile: an updater starting as an xdotool poll ends would find no display.
        m_xvfb.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_xvfb.start("Xvfb", {"-displayfd", "1", "-noreset", "-screen", "0", "1024x768x24",
                              "-nolisten", "tcp"});
        QVERIFY(m_xvfb.waitForStarted());
        while (!m_xvfb.canReadLine() && m_xvfb.waitForReadyRead(20000)) {
        }
        const QByteArray number = m_xvfb.readLine().trimmed();
        QVERIFY2(!number.isEmpty(), "Xvfb gave no display number");
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert("DISPLAY", ':' + QString::fromLatin1(number));
        m_env.insert("QT_QPA_PLATFORM", "xcb");
    }

    void cleanupTestCase()
    {
        m_xvfb.terminate();
        m_xvfb.waitForFinished();
    }

    void updateAndRestartThenCancel()
    {
        QTemporaryDir install;
        const QString host = "e2ehost-" + uniqueToken();
        copyProbe(install.filePath(host), "\nversion 1\n");
        writeFile(install.filePath("data/readme.txt"), "version 1");
        const pid_t oldHost = startProcess(install.filePath(host));

        QTemporaryDir release;
        copyProbe(release.filePath(host), "\nversion 2\n");
        writeFile(release.filePath("data/readme.txt"), "version 2");
        TestServer server;
        const QByteArray newHost = readFile(release.filePath(host));
        server.serve("/files/" + host.toStdString(), newHost);
        server.serve("/files/data/readme.txt", std::string("version 2"));
        const UpdateList list{{"data/readme.txt", md5Of("version 2")}, {host, md5Of(newHost)}};
        server.serve("/update.xml", manifestXml({{host, md5Of(newHost)},
                                                 {"data/readme.txt", md5Of("version 2")}}));
        const QStringList arguments{"WebXmlPath:" + server.url("/update.xml"),
                                    "WebPath:" + server.url("/files"), "OutPath:" + install.path(),
                                    "ReStart:" + host};

        // The restarted host reports that it runs, through the environment it inherits.
        const QString started = install.filePath("restarted");
        QProcess updater;
        startReporting(updater, arguments, started);
        QVERIFY(updater.waitForStarted());

        QPoint origin;
        QVERIFY2(findWindow(origin), qPrintable(QStringLiteral("updater state %1, exit code %2")
                                                    .arg(updater.state())
                                                    .arg(updater.exitCode())));
        click(origin + buttonCentre(list, "ButBudata"));
        // Every byte arrives while the old host runs on.
        QVERIFY(waitFor([&] {
            QByteArrayList staged;
            for (const QString &name : stagedFilesBelow(install.path()).filter(".part"))
                staged.append(readFile(install.filePath(name)));
            return staged.contains(newHost) && staged.contains("version 2");
        }));
        waitLongerThan(programStartMs());
        QVERIFY(isRunning(oldHost));
        QCOMPARE(readFile(install.filePath("data/readme.txt")), QByteArray("version 1"));

        // 关闭并安装 is enabled once every file is verified; until then a click does nothing. It
        // closes the host, installs, starts the new host and ends the updater. A sanitizer build
        // may take longer than one round to exit, and the event loop between rounds may reap it,
        // after which waitForFinished answers false for ever.
        const QPoint closeAndInstall = origin + buttonCentre(list, "ButSucceed");
        QVERIFY(waitFor([&] {
            if (updater.state() != QProcess::NotRunning)
                click(closeAndInstall);
            return updater.state() == QProcess::NotRunning || updater.waitForFinished(300);
        }));
        QVERIFY(endedOnRequest(oldHost));
        QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
        QCOMPARE(updater.exitCode(), 0);
        QCOMPARE(readFile(install.filePath(host)), newHost);
        QCOMPARE(readFile(install.filePath("data/readme.txt")), QByteArray("version 2"));
        QVERIFY(QFileInfo(install.filePath(host)).isExecutable());
        QVERIFY(waitFor([&] { return QFileInfo::exists(started); }));
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());

        // Stale again; this time the person cancels and nothing changes.
        writeFile(install.filePath("data/readme.txt"), "edited by hand");
        const auto before = treeSnapshot(install.path());
        server.clearRequests();
        QProcess second;
        second.setProcessEnvironment(m_env);
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        second.start(UPDATER_BINARY, arguments);
        QVERIFY(findWindow(origin));
        click(origin + buttonCentre({{"data/readme.txt", QString()}}, "ButClose"));
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(treeSnapshot(install.path()), before);
        QCOMPARE(server.requestCount(), size_t(1)); // the manifest only
    }

    // A reader of the updater's standard error that closes its end or stops reading: the lines the
    // pass writes then go nowhere, and the pass completes all the same.
    void aReaderOfTheDiagnosticsThatGoesAway_data()
    {
        QTest::addColumn<bool>("closes"); // else it stops reading, its end held open
        QTest::newRow("the reader closes its end") << true;
        QTest::newRow("the reader stops reading") << false;
    }

    void aReaderOfTheDiagnosticsThatGoesAway()
    {
        QFETCH(bool, closes);
        QTemporaryDir install;
        const QString host = "e2epipe-" + uniqueToken();
        copyProbe(install.filePath(host));
        const pid_t oldHost = startProcess(install.filePath(host));
        // Every file offers a compressed copy that is not there: one line each as it falls back
        // to the whole file, far more than a pipe holds.
        TestServer server;
        QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files>\n";
        const int count = 600;
        for (int i = 0; i < count; ++i) {
            const QString path = QStringLiteral("d/f%1").arg(i);
            const QByteArray bytes = "new " + path.toUtf8();
            server.serve("/files/" + path.toStdString(), bytes);
            xml += QStringLiteral("<file path=\"%1\" md5=\"%2\" sha256=\"%3\" size=\"%4\">"
                                  "<zstd href=\"updater-encodings/m%5.zst\" size=\"9\" "
                                  "sha256=\"%6\"/></file>\n")
                       .arg(path, md5Of(bytes), sha256Of(bytes))
                       .arg(bytes.size())
                       .arg(i)
                       .arg(QString(64, '0'))
                       .toUtf8();
        }
        server.serve("/update.xml", xml + "</files>\n");
        const UpdateList list{{"d/f0", QString()}};

        int fds[2];
        QVERIFY(::pipe2(fds, O_CLOEXEC) == 0);
        PipedProcess updater(fds[1]);
        updater.setProcessEnvironment(m_env);
        updater.start(UPDATER_BINARY,
                      {"WebXmlPath:" + server.url("/update.xml"), "WebPath:" + server.url("/files"),
                       "OutPath:" + install.path(), "ReStart:" + host});
        QVERIFY(updater.waitForStarted());
        ::close(fds[1]);
        if (closes)
            ::close(fds[0]);
        QPoint origin;
        QVERIFY(findWindow(origin));
        click(origin + buttonCentre(list, "ButBudata"));
        // 关闭并安装, once every file has arrived, ends the run.
        const QPoint closeAndInstall = origin + buttonCentre(list, "ButSucceed");
        QVERIFY2(waitFor(
                     [&] {
                         if (updater.state() != QProcess::NotRunning)
                             click(closeAndInstall);
                         return updater.state() == QProcess::NotRunning ||
                                updater.waitForFinished(300);
                     },
                     120000),
                 "the pass did not complete");
        QVERIFY(endedOnRequest(oldHost));
        QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
        QCOMPARE(updater.exitCode(), 0);
        if (!closes)
            ::close(fds[0]);
        for (int i = 0; i < count; i += 37)
            QCOMPARE(readFile(install.filePath(QStringLiteral("d/f%1").arg(i))),
                     QStringLiteral("new d/f%1").arg(i).toUtf8());
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
        QVERIFY(waitFor([&] { return !processesOf(install.filePath(host)).isEmpty(); }));
        for (const pid_t pid : processesOf(install.filePath(host)))
            ::kill(pid, SIGKILL);
    }

    // A pass that fails during the download leaves the person's application alone: the host runs
    // on, 退出 starts no other, the installation is as it was, the exit code 0.
    void exitAfterAFailedPassStartsTheOldHost()
    {
        QTemporaryDir install;
        const QString host = "e2efail-" + uniqueToken();
        copyProbe(install.filePath(host));
        writeFile(install.filePath("data.txt"), "version 1");
        const pid_t oldHost = startProcess(install.filePath(host));
        TestServer server; // data.txt answers 404: the pass fails at once
        server.serve("/update.xml", manifestXml({{"data.txt", md5Of("version 2")}}));
        const UpdateList list{{"data.txt", md5Of("version 2")}};
        const auto before = treeSnapshot(install.path());

        const QString started = install.filePath("restarted");
        QProcess updater;
        startReporting(updater,
                       {"WebXmlPath:" + server.url("/update.xml"),
                        "WebPath:" + server.url("/files"), "OutPath:" + install.path(),
                        "ReStart:" + host},
                       started);
        QPoint origin;
        QVERIFY(findWindow(origin));
        click(origin + buttonCentre(list, "ButBudata"));
        QVERIFY(waitFor([&] { return server.requestCount() == 2; }));
        const QPoint exit = origin + buttonCentre(list, "ButExit");
        QVERIFY(waitFor([&] {
            if (updater.state() != QProcess::NotRunning)
                click(exit);
            return updater.state() == QProcess::NotRunning || updater.waitForFinished(300);
        }));
        QCOMPARE(updater.exitCode(), 0);
        waitLongerThan(programStartMs());
        QVERIFY(isRunning(oldHost));
        QVERIFY(!QFileInfo::exists(started));
        QCOMPARE(treeSnapshot(install.path()), before);
        stopProcess(oldHost);
    }

    // The window system closing the window (Alt+F4) ends the updater at every stage, with 0;
    // during the download the transfer is abandoned and nothing is installed. A host the pass did
    // not close runs on, and none is started. A logout (SIGTERM) ends it the same way.
    void closedByTheWindowSystem_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<bool>("logout");
        QTest::newRow("at the prompt") << "prompt" << false;
        QTest::newRow("during the download") << "download" << false;
        QTest::newRow("with every file there") << "arrived" << false;
        QTest::newRow("after failure") << "failure" << false;
        QTest::newRow("after an installation, no host ran") << "installed" << false;
        QTest::newRow("a logout during the download") << "download" << true;
        QTest::newRow("a logout with every file there") << "arrived" << true;
    }

    void closedByTheWindowSystem()
    {
        QFETCH(QString, stage);
        QFETCH(bool, logout);
        QTemporaryDir install;
        const QString host = "e2eclose-" + uniqueToken();
        copyProbe(install.filePath(host));
        const pid_t oldHost = stage == "installed" ? 0 : startProcess(install.filePath(host));
        writeFile(install.filePath("data.txt"), "version 1");
        TestServer server;
        const QByteArray next = "version 2";
        if (stage == "download")
            server.serve("/files/data.txt", TestServer::dripping(next.toStdString(), 10000));
        else if (stage == "failure")
            server.serve("/files/other.txt", next); // data.txt answers 404
        else
            server.serve("/files/data.txt", next);
        server.serve("/update.xml", manifestXml({{"data.txt", md5Of(next)}}));
        const auto before = treeSnapshot(install.path());
        const UpdateList list{{"data.txt", md5Of(next)}};

        const QString started = install.filePath("restarted");
        QProcess updater;
        startReporting(updater,
                       {"WebXmlPath:" + server.url("/update.xml"),
                        "WebPath:" + server.url("/files"), "OutPath:" + install.path(),
                        "ReStart:" + host},
                       started);
        QPoint origin;
        QVERIFY(findWindow(origin));
        if (stage != "prompt") {
            click(origin + buttonCentre(list, "ButBudata"));
            if (stage == "installed")
                QVERIFY(waitFor([&] { return readFile(install.filePath("data.txt")) == next; }));
            else if (stage == "arrived")
                QVERIFY(waitFor([&] {
                    const QStringList staged = stagedFilesBelow(install.path()).filter(".part");
                    return staged.size() == 1 && readFile(install.filePath(staged[0])) == next;
                }));
            else
                QVERIFY(waitFor([&] { return server.requestCount() == 2; }));
        }
        if (logout) {
            QCOMPARE(::kill(pid_t(updater.processId()), SIGTERM), 0);
        } else {
            const ProgramRun closed =
                xClient({"MainWindow"}, m_env, QStringLiteral(TEST_HELPER_DIR "/close_window"));
            QCOMPARE(closed.exitCode, 0);
        }
        QVERIFY2(updater.state() == QProcess::NotRunning || updater.waitForFinished(10000),
                 "the updater went on without its window");
        QCOMPARE(updater.exitStatus(), QProcess::NormalExit);
        QCOMPARE(updater.exitCode(), 0);
        waitLongerThan(programStartMs());
        QVERIFY(!QFileInfo::exists(started));
        if (oldHost > 0) {
            QVERIFY(isRunning(oldHost));
            stopProcess(oldHost);
        }
        if (stage == "installed")
            QCOMPARE(readFile(install.filePath("data.txt")), next);
        else
            QCOMPARE(treeSnapshot(install.path()), before);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    // The updater tells a display that composes translucent windows from one that draws them
    // black, by the owner of its compositing selection.
    void aCompositingManagerIsSeen()
    {
        const std::string display = m_env.value("DISPLAY").toStdString();
        QVERIFY(!os::x11Composites(display));
        QProcess manager;
        manager.setProcessEnvironment(m_env);
        manager.start("xcompmgr", QStringList());
        QVERIFY2(manager.waitForStarted(), "xcompmgr is missing: scripts/test installs it");
        QVERIFY(waitFor([&] { return os::x11Composites(display); }));
        manager.terminate();
        QVERIFY(manager.waitForFinished());
        QVERIFY(waitFor([&] { return !os::x11Composites(display); }));
    }

private:
    // Starts the updater; a host it starts writes its report to started, through the environment
    // it inherits.
    void startReporting(QProcess &updater, const QStringList &arguments, const QString &started)
    {
        QProcessEnvironment env = m_env;
        env.insert("PROBE_MODE", "report");
        env.insert("PROBE_OUT", started);
        updater.setProcessEnvironment(env);
        updater.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        updater.start(UPDATER_BINARY, arguments);
    }

    bool findWindow(QPoint &origin)
    {
        ProgramRun search;
        if (!waitFor(
                [&] {
                    search = xClient({"search", "--onlyvisible", "--name", "^MainWindow$"}, m_env);
                    return search.exitCode == 0 && !search.out.trimmed().isEmpty();
                },
                60000)) // generous: a sanitizer build on a loaded machine starts slowly
            return false;
        const QByteArray id = search.out.trimmed().split('\n').last();
        QTest::qWait(300); // mapped is not yet drawn
        const ProgramRun geometry =
            xClient({"getwindowgeometry", "--shell", QString::fromLatin1(id)}, m_env);
        if (geometry.exitCode != 0)
            return false;
        int x = 0, y = 0;
        for (const QByteArray &line : geometry.out.split('\n')) {
            if (line.startsWith("X="))
                x = line.mid(2).toInt();
            if (line.startsWith("Y="))
                y = line.mid(2).toInt();
        }
        origin = QPoint(x, y);
        return true;
    }

    void click(const QPoint &at)
    {
        xClient({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"},
                m_env);
    }

    QProcess m_xvfb;
    QProcessEnvironment m_env;
};

QTEST_MAIN(EndToEndTest)
#include "tst_e2e.moc"
