#include "Processes.h"
#include "TestFiles.h"
#include "Wait.h"

#include "platform/process/OwnEnvironment.h"
#include "platform/qt/ProcessControl.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Real processes under names that carry a per-run token: these tests run as root, and a fault
// that ended by name would reach every process on the machine.
class ProcessTest : public QObject {
    Q_OBJECT

private slots:
    // Which processes are the installation's host: the file they run, never their name alone.
    // Every row starts the same-named program in two installations and asks to end the first's.
    void onlyTheInstallationsOwnHostIsEnded_data()
    {
        QTest::addColumn<QString>("running"); // the first installation's program, as started
        QTest::addColumn<QString>("asked");   // the path handed over
        QTest::addColumn<bool>("ended");
        // clang-format off
        QTest::newRow("the program's path") << "a/app" << "a/app" << true;
        QTest::newRow("spelled with ./ and ..") << "a/app" << "a/./sub/../app" << true;
        QTest::newRow("through a link to the installation") << "a/app" << "link-to-a/app" << true;
        QTest::newRow("letter case differs: another file on Linux") << "a/APP" << "a/app" << false;
        QTest::newRow("a directory part too many") << "a/app" << "a/bin/app" << false;
        // clang-format on
    }

    void onlyTheInstallationsOwnHostIsEnded()
    {
        QFETCH(QString, running);
        QFETCH(QString, asked);
        QFETCH(bool, ended);
        QTemporaryDir dir;
        const QString token = uniqueToken();
        const QString ours = dir.filePath(running + "-" + token);
        const QString theirs = dir.filePath("b/" + QFileInfo(running).fileName() + "-" + token);
        copyProbe(ours);
        copyProbe(theirs);
        QVERIFY(QFile::link(dir.filePath("a"), dir.filePath("link-to-a")));
        const pid_t ourPid = startProcess(ours);
        const pid_t theirPid = startProcess(theirs);
        QElapsedTimer clock;
        clock.start();
        const std::optional<int> count =
            qtos::terminateProgramProcesses(dir.filePath(asked + "-" + token));
        QVERIFY(count);
        QCOMPARE(*count, ended ? 1 : 0);
        if (ended)
            QVERIFY(endedBySigkill(ourPid));
        // Had the other program been sent the signal too, it would have ended as soon as ours.
        waitLongerThan(clock.elapsed());
        QVERIFY(isRunning(theirPid));
        QCOMPARE(isRunning(ourPid), !ended);
        stopProcess(ourPid);
        stopProcess(theirPid);
    }

    // The host must be a file of its installation: a link there is followed only inside it. The
    // program that runs is the link's target (started by its own path); the installation's host
    // is "inst/host", made as the row says.
    void aHostLinkIsFollowedOnlyInside_data()
    {
        QTest::addColumn<QString>("target");  // what inst/host (or inst/bin) links to
        QTest::addColumn<QString>("host");    // the host's path in the installation
        QTest::addColumn<QString>("runs");    // the program started, relative to the test folder
        QTest::addColumn<QString>("refusal"); // empty: it is the host, and ended
        // clang-format off
        QTest::newRow("a link to a file inside") << "inst/app-1.2" << "host" << "inst/app-1.2" << "";
        QTest::newRow("a link to a program elsewhere") << "elsewhere/app" << "host" << "elsewhere/app" << "outside";
        QTest::newRow("a folder on the way leads elsewhere") << "elsewhere" << "bin/app" << "elsewhere/app" << "outside";
        QTest::newRow("a link to nothing") << "inst/gone" << "host" << "inst/app-1.2" << "which does not exist";
        QTest::newRow("a link to a folder inside") << "inst/lib" << "host" << "inst/app-1.2" << "not a regular file";
        // clang-format on
    }

    void aHostLinkIsFollowedOnlyInside()
    {
        QFETCH(QString, target);
        QFETCH(QString, host);
        QFETCH(QString, runs);
        QFETCH(QString, refusal);
        QTemporaryDir dir;
        QVERIFY(QDir().mkpath(dir.filePath("inst/lib")));
        const QString program = dir.filePath(runs);
        copyProbe(program);
        const QString linkName = dir.filePath(host.contains('/') ? "inst/bin" : "inst/host");
        QVERIFY(QFile::link(dir.filePath(target), linkName));
        const pid_t pid = startProcess(program);
        const QString installation = QFileInfo(dir.filePath("inst")).canonicalFilePath();

        const qtos::Program resolved =
            qtos::resolveProgram(dir.filePath("inst/" + host), installation);
        QVERIFY2(refusal.isEmpty() == bool(resolved), qPrintable(resolved.refusal));
        QVERIFY2(resolved.refusal.contains(refusal), qPrintable(resolved.refusal));
        QCOMPARE(qtos::isProgramRunning(resolved), refusal.isEmpty());
        QCOMPARE(qtos::terminateProgramProcesses(resolved), std::optional<int>(refusal.isEmpty()));
        if (refusal.isEmpty())
            QVERIFY(endedBySigkill(pid));
        else
            QVERIFY(isRunning(pid));
        stopProcess(pid);
    }

    // A host replaced while it runs (as an update replaces it) is still the host; a copy of its
    // bytes elsewhere is not.
    void theHostIsTheFileItRuns()
    {
        QTemporaryDir dir;
        const QString host = dir.filePath("inst/host-" + uniqueToken());
        copyProbe(host);
        const pid_t replaced = startProcess(host);
        copyProbe(host + ".new");
        QVERIFY(::rename(QFile::encodeName(host + ".new"), QFile::encodeName(host)) == 0);
        const pid_t current = startProcess(host);
        const QString copy = dir.filePath("elsewhere/" + QFileInfo(host).fileName());
        copyProbe(copy);
        const pid_t elsewhere = startProcess(copy);
        QCOMPARE(qtos::terminateProgramProcesses(host), std::optional<int>(2));
        QVERIFY(endedBySigkill(replaced));
        QVERIFY(endedBySigkill(current));
        QVERIFY(isRunning(elsewhere));
        stopProcess(elsewhere);
    }

    void severalProcessesAllEnded()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("a/many-" + uniqueToken());
        copyProbe(path);
        const QList<pid_t> pids{startProcess(path), startProcess(path), startProcess(path)};
        QVERIFY(qtos::isProgramRunning(path));
        QCOMPARE(qtos::terminateProgramProcesses(path), std::optional<int>(3));
        for (pid_t pid : pids)
            QVERIFY(endedBySigkill(pid));
        QVERIFY(waitFor([&] { return !qtos::isProgramRunning(path); }, 5000));
    }

    void replacedOrDeletedRunningBinaryStillMatches_data()
    {
        QTest::addColumn<bool>("replaced");
        QTest::newRow("deleted") << false;
        QTest::newRow("replaced by a new file") << true;
    }

    void replacedOrDeletedRunningBinaryStillMatches()
    {
        // After an update replaced the running file, the kernel shows its link as "(deleted)".
        QFETCH(bool, replaced);
        QTemporaryDir dir;
        const QString path = dir.filePath("replaced-" + uniqueToken());
        copyProbe(path);
        const pid_t pid = startProcess(path);
        QVERIFY(waitFor([&] { return qtos::isProgramRunning(path); }, 5000));
        QFile::remove(path);
        if (replaced)
            copyProbe(path, "new bytes");
        QVERIFY(qtos::terminateProgramProcesses(path));
        QVERIFY(endedBySigkill(pid));
    }

    void ownProcessIsSpared()
    {
        // The probe ends every process of its own program: the other copy goes, the caller stays.
        QTemporaryDir dir;
        const QString path = dir.filePath("self-" + uniqueToken());
        copyProbe(path);
        const pid_t other = startProcess(path);
        const pid_t self = startProcess(path, "end-own-program");
        int status = 0;
        QCOMPARE(waitpid(self, &status, 0), self);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QVERIFY(endedBySigkill(other));
    }

    // The launched program inherits nothing of the updater's but its standard error, and that only
    // where a person reads it: a terminal, or a file a host made its log. A pipe (the ended host's)
    // becomes /dev/null.
    void launchedProgramInheritsNothing_data()
    {
        QTest::addColumn<QString>("error"); // what the updater's standard error is
        QTest::newRow("a pipe") << "pipe";
        QTest::newRow("a regular file") << "file";
        QTest::newRow("a terminal") << "terminal";
    }

    void launchedProgramInheritsNothing()
    {
        QFETCH(QString, error);
        QTemporaryDir dir;
        const QString path = dir.filePath("Program Files/App " + uniqueToken() + "/app");
        copyProbe(path);
        const QString report = dir.filePath("report");
        // Descriptors the updater has open that the program must not see.
        QFile held(dir.filePath("held-open"));
        QVERIFY(held.open(QIODevice::WriteOnly));
        int pipeFds[2];
        QCOMPARE(pipe(pipeFds), 0);
        int errorFd = -1, terminalSide = -1;
        QByteArray errorTarget = "/dev/null";
        if (error == "pipe") {
            errorFd = dup(pipeFds[1]);
        } else if (error == "file") {
            errorTarget = QFile::encodeName(dir.filePath("host.log"));
            errorFd = ::open(errorTarget.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        } else {
            // The other side stays open: a terminal without it is hung up, no terminal at all.
            terminalSide = posix_openpt(O_RDWR | O_NOCTTY);
            QVERIFY(terminalSide >= 0 && grantpt(terminalSide) == 0 && unlockpt(terminalSide) == 0);
            errorTarget = ptsname(terminalSide);
            errorFd = ::open(errorTarget.constData(), O_RDWR | O_NOCTTY);
        }
        QVERIFY(errorFd >= 0);
        const int savedError = dup(2);

        qputenv("PROBE_MODE", "report");
        qputenv("PROBE_OUT", QFile::encodeName(report));
        // What the updater sets for its own window only.
        QVERIFY(!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"));
        os::setForOwnProcess("QT_XCB_GL_INTEGRATION", "none");
        QCOMPARE(qgetenv("QT_XCB_GL_INTEGRATION"), QByteArray("none"));
        dup2(errorFd, 2);
        const bool launched = bool(qtos::launchProgram(path));
        dup2(savedError, 2);
        ::close(savedError);
        ::close(errorFd);
        qunsetenv("PROBE_MODE");
        qunsetenv("PROBE_OUT");
        qunsetenv("QT_XCB_GL_INTEGRATION");
        close(pipeFds[0]);
        close(pipeFds[1]);
        QVERIFY(launched);

        waitFor([&] { return QFileInfo::exists(report); });
        if (terminalSide >= 0)
            ::close(terminalSide);
        const QByteArray state = readFile(report);
        QVERIFY2(!state.isEmpty(), "the launched program did not run");
        const QList<QByteArray> lines = state.split('\n');
        QByteArrayList fds;
        for (const QByteArray &line : lines) {
            if (line.startsWith("fd "))
                fds.append(line);
        }
        QCOMPARE(fds, (QByteArrayList{"fd 0 /dev/null", "fd 1 /dev/null", "fd 2 " + errorTarget}));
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
        QVERIFY(!qtos::launchProgram(dir.filePath(file)));
    }
};

QTEST_GUILESS_MAIN(ProcessTest)
#include "tst_process.moc"
