#include "Processes.h"
#include "TestFiles.h"
#include "Wait.h"

#include "platform/OwnEnvironment.h"
#include "platform/ProcessControl.h"

#include <QTemporaryDir>
#include <QTest>

#include <sys/wait.h>
#include <unistd.h>

// Real processes under names that carry a per-run token: these tests run as root, and ending by
// name reaches every process on the machine.
class ProcessTest : public QObject {
    Q_OBJECT

private slots:
    void matchingRule_data()
    {
        QTest::addColumn<QString>("processName");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("matches");
        // clang-format off
        QTest::newRow("same") << "app.exe" << "app.exe" << true;
        QTest::newRow("letter case ignored") << "APP.EXE" << "app.exe" << true;
        QTest::newRow("non-ASCII letter case") << "ÄPP" << "äpp" << true;
        QTest::newRow("no directory stripped") << "app.exe" << "bin/app.exe" << false;
        QTest::newRow("no extension added") << "app.exe" << "app" << false;
        QTest::newRow("nothing trimmed") << "app.exe" << " app.exe" << false;
        QTest::newRow("no prefix match") << "app.exe.old" << "app.exe" << false;
        // clang-format on
    }

    void matchingRule()
    {
        QFETCH(QString, processName);
        QFETCH(QString, name);
        QFETCH(bool, matches);
        QCOMPARE(matchesExecutableName(processName, name), matches);
    }

    void upperCaseNameEndedForLowerCaseArgument()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("APP-" + uniqueToken() + ".EXE");
        copyProbe(path);
        const pid_t pid = startProcess(path);
        QVERIFY(terminateProcessesByName("app-" + uniqueToken() + ".exe"));
        QVERIFY(endedBySigkill(pid));
    }

    void nameWithDirectoryEndsNothing()
    {
        QTemporaryDir dir;
        const QString name = "dirapp-" + uniqueToken();
        copyProbe(dir.filePath("bin/" + name));
        const pid_t pid = startProcess(dir.filePath("bin/" + name));
        QVERIFY(terminateProcessesByName("bin/" + name));
        QVERIFY(
            terminateProcessesByName(QStringLiteral("nothing-runs-under-this-") + uniqueToken()));
        QTest::qWait(100);
        QVERIFY(isRunning(pid));
        stopProcess(pid);
    }

    void severalProcessesAllEnded()
    {
        QTemporaryDir dir;
        const QString name = "many-" + uniqueToken();
        copyProbe(dir.filePath("a/" + name));
        copyProbe(dir.filePath("b/" + name));
        const QList<pid_t> pids{startProcess(dir.filePath("a/" + name)),
                                startProcess(dir.filePath("a/" + name)),
                                startProcess(dir.filePath("b/" + name))};
        QVERIFY(terminateProcessesByName(name));
        for (pid_t pid : pids)
            QVERIFY(endedBySigkill(pid));
    }

    void replacedRunningBinaryStillMatches()
    {
        // After an update replaced the running file, the kernel shows its link as "(deleted)".
        QTemporaryDir dir;
        const QString path = dir.filePath("replaced-" + uniqueToken());
        copyProbe(path);
        const pid_t pid = startProcess(path);
        QFile::remove(path);
        QVERIFY(terminateProcessesByName(QFileInfo(path).fileName()));
        QVERIFY(endedBySigkill(pid));
    }

    void ownProcessIsSpared()
    {
        // The probe ends every process of its own name: the other copy goes, the caller stays.
        QTemporaryDir dir;
        const QString path = dir.filePath("self-" + uniqueToken());
        copyProbe(path);
        const pid_t other = startProcess(path);
        const pid_t self = startProcess(path, "end-own-name");
        int status = 0;
        QCOMPARE(waitpid(self, &status, 0), self);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QVERIFY(endedBySigkill(other));
    }

    void launchedProgramInheritsNothing()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("Program Files/App " + uniqueToken() + "/app");
        copyProbe(path);
        const QString report = dir.filePath("report");
        // Descriptors the updater has open that the program must not see.
        QFile held(dir.filePath("held-open"));
        QVERIFY(held.open(QIODevice::WriteOnly));
        int pipeFds[2];
        QCOMPARE(pipe(pipeFds), 0);

        qputenv("PROBE_MODE", "report");
        qputenv("PROBE_OUT", QFile::encodeName(report));
        // What the updater sets for its own window only.
        QVERIFY(!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"));
        os::setForOwnProcess("QT_XCB_GL_INTEGRATION", "none");
        QCOMPARE(qgetenv("QT_XCB_GL_INTEGRATION"), QByteArray("none"));
        const bool launched = launchProgram(path);
        qunsetenv("PROBE_MODE");
        qunsetenv("PROBE_OUT");
        close(pipeFds[0]);
        close(pipeFds[1]);
        QVERIFY(launched);

        waitFor([&] { return QFileInfo::exists(report); });
        const QByteArray state = readFile(report);
        QVERIFY2(!state.isEmpty(), "the launched program did not run");
        const QList<QByteArray> lines = state.split('\n');
        QByteArrayList fds;
        for (const QByteArray &line : lines) {
            if (line.startsWith("fd "))
                fds.append(line);
        }
        QCOMPARE(fds, (QByteArrayList{"fd 0 /dev/null", "fd 1 /dev/null", "fd 2 /dev/null"}));
        QVERIFY(state.contains("sigpipe-blocked 0"));
        QVERIFY(state.contains("sigpipe-default 1"));
        QVERIFY(state.contains("gl-integration unset"));
        QVERIFY(state.contains("cwd " + QFile::encodeName(QDir::currentPath())));
        const QList<QByteArray> ids = lines.at(0).split(' '); // sid N pid N: its own session
        QCOMPARE(ids.at(1), ids.at(3));
    }

    void launchFailures_data()
    {
        QTest::addColumn<QString>("file");
        // clang-format off
        QTest::newRow("missing") << "missing";
        QTest::newRow("not executable") << "plain.txt";
        QTest::newRow("a directory") << "dir";
        QTest::newRow("under a regular file") << "plain.txt/x";
        // clang-format on
    }

    void launchFailures()
    {
        QFETCH(QString, file);
        QTemporaryDir dir;
        writeFile(dir.filePath("plain.txt"), "not a program");
        QDir(dir.path()).mkdir("dir");
        QVERIFY(!launchProgram(dir.filePath(file)));
    }
};

QTEST_GUILESS_MAIN(ProcessTest)
#include "tst_process.moc"
