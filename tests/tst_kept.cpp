#include "PassRunner.h"
#include "Processes.h"
#include "Programs.h"
#include "TestFiles.h"
#include "TestServer.h"
#include "Wait.h"
#include "WorkerPass.h"

#include "update/base/Installation.h"
#include "update/check/CheckCache.h"
#include "update/install/FileUpdater.h"
#include "update/install/InstallJournal.h"
#include "update/install/KeptFiles.h"
#include "update/plan/UpdatePlan.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, '\0');
    QRandomGenerator random(seed);
    random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
    return bytes;
}

const QByteArray oldA = "version 1 of a", oldB = "version 1 of b";
const QByteArray newA = randomBytes(200 * 1024, 1), newB = randomBytes(3 * 1024 * 1024, 2);
constexpr int sentOfB = 1024 * 1024; // what the first run gets of b before it stalls
const std::string etagOfB = "\"b1\"";

UpdateList release()
{
    return {{"a.bin", md5Of(newA), QString(), newA.size()},
            {"lib/b.bin", md5Of(newB), QString(), newB.size()}};
}

// The local path of the file the journal keeps for target; empty when none.
QString keptFileOf(const QString &install, const QString &target)
{
    const QJsonObject journal =
        QJsonDocument::fromJson(readFile(journalPath(Installation(install)))).object();
    for (const QJsonValue &value : journal.value("arrived").toArray()) {
        if (value.toObject().value("target").toString() == target)
            return install + "/" + value.toObject().value("staged").toString();
    }
    return QString();
}

// Serves the new release, b in part: its first megabyte, then nothing (a held connection), unless
// whole.
void serveRelease(TestServer &server, bool whole)
{
    server.serve("/files/a.bin", newA);
    TestServer::Reply b;
    b.body = newB.toStdString();
    b.etag = etagOfB;
    if (!whole) {
        b.mode = TestServer::Mode::StallAfter;
        b.dropAfter = sentOfB;
        b.stallMs = 30000;
    }
    server.serve("/files/lib/b.bin", b);
}

} // namespace

// What a pass that installs nothing fetched stays for the next one, whatever ends it, and is
// trusted only once its bytes are read again: the next pass asks the server only for what is
// missing, guarded by the validator the bytes came with.
class KeptTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_work;

    // The old release in install, and a first pass over the new one into it, ended as way says
    // once a and b's first megabyte have arrived.
    void stopFirstPass(const QString &way, const QString &install, TestServer &server)
    {
        writeFile(install + "/a.bin", oldA);
        writeFile(install + "/lib/b.bin", oldB);
        serveRelease(server, false);
        std::atomic<bool> release404{false};
        if (way == "a failure") {
            TestServer::Reply missing;
            missing.status = 404;
            missing.holdUntilSet = &release404;
            server.serve("/files/z.bin", missing);
        }
        const auto arrived = [&] {
            return server.bodyBytesSent() >= size_t(newA.size() + sentOfB) &&
                   !keptFileOf(install, "a.bin").isEmpty() &&
                   !keptFileOf(install, "lib/b.bin").isEmpty();
        };
        if (way == "killed") {
            // The journal names what arrived a few seconds into the pass: all a kill leaves.
            QProcess pass;
            writePassList(m_work.path(), release());
            pass.start(TEST_HELPER_DIR "/pass_runner",
                       {server.url("/files"), install, m_work.filePath("list.txt")});
            QVERIFY(pass.waitForStarted());
            QVERIFY(waitFor(arrived, 20000));
            ::kill(pid_t(pass.processId()), SIGKILL);
            QVERIFY(pass.waitForFinished());
            QCOMPARE(pass.exitStatus(), QProcess::CrashExit);
            QCOMPARE(recoverInstallationOf(install).exitCode, 0);
            return;
        }
        UpdateList list = release();
        if (way == "a failure")
            list.append({"z.bin", md5Of("z"), QString(), 1});
        FileUpdater updater(list, server.url("/files"), install, nullptr);
        QSignalSpy finished(&updater, &FileUpdater::finished);
        updater.start();
        // Named while the pass runs, too.
        QVERIFY(waitFor(arrived, 20000));
        if (way == "a failure") {
            release404 = true;
            QVERIFY(finished.wait(20000));
            QCOMPARE(finished.first().first().toBool(), false);
        } else {
            updater.finish(); // 退出, a close
        }
        QVERIFY(arrived());
    }

private slots:
    void whatArrivedIsFetchedNoMore_data()
    {
        QTest::addColumn<QString>("way");
        QTest::newRow("stopped") << "stopped";
        QTest::newRow("a failure") << "a failure";
        QTest::newRow("killed") << "killed";
    }

    void whatArrivedIsFetchedNoMore()
    {
        QFETCH(QString, way);
        QTemporaryDir install;
        TestServer server;
        stopFirstPass(way, install.path(), server);
        if (QTest::currentTestFailed())
            return;
        // Nothing of the installation changed, and the two files wait under reserved names.
        QCOMPARE(readFile(install.filePath("a.bin")), oldA);
        QCOMPARE(readFile(install.filePath("lib/b.bin")), oldB);
        QCOMPARE(stagedFilesBelow(install.path()).size(), 3); // the journal too
        const qint64 held = QFileInfo(keptFileOf(install.path(), "lib/b.bin")).size();
        QVERIFY2(held > 0 && held <= sentOfB, qPrintable(QString::number(held)));
        // What the question counts as still to fetch.
        UpdatePlan plan = planFor(release(), server.url("/files"), install.path());
        sweepKeptFiles(Installation(install.path()), plan);
        QCOMPARE(plan.bytesToFetch(), newB.size() - held);

        serveRelease(server, true);
        server.clearRequests();
        const size_t sentBefore = server.bodyBytesSent();
        QVERIFY(runPass(release(), server.url("/files"), install.path()).ok());
        QCOMPARE(readFile(install.filePath("a.bin")), newA);
        QCOMPARE(readFile(install.filePath("lib/b.bin")), newB);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
        // Only the missing range, asked for as the bytes held came.
        const std::vector<TestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), size_t(1));
        QCOMPARE(requests[0].path, std::string("/files/lib/b.bin"));
        QCOMPARE(requests[0].header("Range"), "bytes=" + std::to_string(held) + "-");
        QCOMPARE(requests[0].header("If-Range"), etagOfB);
        QCOMPARE(server.bodyBytesSent() - sentBefore, size_t(newB.size() - held));
    }

    // A kept file is taken only as the regular file of the updater's user it was, with no other
    // name, read again in whole: anything else is fetched again and never written through.
    void aKeptFileThatChangedIsFetchedAgain_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("its bytes, its size and times kept") << "bytes";
        QTest::newRow("a second name") << "hard link";
        QTest::newRow("a link in its place") << "symbolic link";
    }

    void aKeptFileThatChangedIsFetchedAgain()
    {
        QFETCH(QString, change);
        QTemporaryDir install, outside;
        TestServer server;
        stopFirstPass("stopped", install.path(), server);
        if (QTest::currentTestFailed())
            return;
        const QString kept = keptFileOf(install.path(), "a.bin");
        QCOMPARE(readFile(kept), newA);
        const QString other = outside.filePath("other");
        if (change == "bytes") {
            struct stat before {};
            QCOMPARE(::stat(kept.toLocal8Bit().constData(), &before), 0);
            QByteArray changed = newA;
            changed[1000] = char(changed[1000] ^ 1);
            writeFile(kept, changed);
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            QCOMPARE(::utimensat(AT_FDCWD, kept.toLocal8Bit().constData(), times, 0), 0);
        } else if (change == "hard link") {
            QCOMPARE(::link(kept.toLocal8Bit().constData(), other.toLocal8Bit().constData()), 0);
        } else {
            writeFile(other, newA);
            QVERIFY(QFile::remove(kept));
            QVERIFY(QFile::link(other, kept));
        }
        const QByteArray otherBefore = readFile(other);

        serveRelease(server, true);
        server.clearRequests();
        QVERIFY(runPass(release(), server.url("/files"), install.path()).ok());
        QCOMPARE(readFile(install.filePath("a.bin")), newA);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
        QCOMPARE(server.requestCount("/files/a.bin"), size_t(1));
        for (const TestServer::Request &request : server.requests()) {
            if (request.path == "/files/a.bin")
                QVERIFY(!request.hasHeader("Range"));
        }
        QCOMPARE(readFile(other), otherBefore);
    }

    // The person left the window at the question to close the programs: a waiter installs once
    // they have exited, closing and starting nothing; a start meanwhile says that it waits; a
    // logout ends the wait with nothing installed and the files kept.
    void aWaiterInstallsOnceTheProgramsHaveExited_data()
    {
        QTest::addColumn<bool>("logout");
        QTest::newRow("the host exits later") << false;
        QTest::newRow("a logout first") << true;
    }

    void aWaiterInstallsOnceTheProgramsHaveExited()
    {
        QFETCH(bool, logout);
        QTemporaryDir install, home;
        const QString host = install.filePath("host-" + uniqueToken());
        copyProbe(host);
        const pid_t running = startProcess(host);
        TestServer server;
        stopFirstPass("stopped", install.path(), server);
        if (QTest::currentTestFailed())
            return stopProcess(running);
        serveRelease(server, true);
        server.serve("/m.xml", manifestXml(release()));
        const QStringList arguments{"WebXmlPath:" + server.url("/m.xml"),
                                    "WebPath:" + server.url("/files"), "OutPath:" + install.path(),
                                    "ReStart:" + QFileInfo(host).fileName()};
        QProcess waiter;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_CACHE_HOME", home.path());
        waiter.setProcessEnvironment(environment);
        waiter.start(updaterBinary(), QStringList{"--install-when-closed"} + arguments);
        QVERIFY(waiter.waitForStarted());

        // It says that it waits once it holds the installation.
        QVERIFY(waitFor([&] {
            QDirIterator found(home.path(), {"waiting*"}, QDir::Files,
                               QDirIterator::Subdirectories);
            return found.hasNext();
        }));
        ProgramOptions options;
        options.environment = environment;
        const ProgramRun meanwhile = runProgram(updaterBinary(), arguments, options);
        QCOMPARE(meanwhile.exitCode, 0);
        QVERIFY(meanwhile.err.contains("waits for its programs to exit"));
        QVERIFY(meanwhile.err.contains("updater: outcome: install-on-exit"));
        QCOMPARE(readFile(install.filePath("a.bin")), oldA);
        QVERIFY(isRunning(running));

        if (logout) {
            QCOMPARE(::kill(pid_t(waiter.processId()), SIGTERM), 0);
            QVERIFY(waiter.waitForFinished(10000));
            QCOMPARE(waiter.exitStatus(), QProcess::NormalExit);
            QCOMPARE(waiter.exitCode(), 0);
            QVERIFY(isRunning(running));
            stopProcess(running);
            QCOMPARE(readFile(install.filePath("a.bin")), oldA);
            QVERIFY(!keptFileOf(install.path(), "a.bin").isEmpty());
            return;
        }
        stopProcess(running);
        QVERIFY(waiter.waitForFinished(20000));
        QCOMPARE(waiter.exitCode(), 0);
        QVERIFY2(waiter.readAllStandardError().contains("outcome: installed"), "the waiter's line");
        QCOMPARE(readFile(install.filePath("a.bin")), newA);
        QCOMPARE(readFile(install.filePath("lib/b.bin")), newB);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
        waitLongerThan(programStartMs());
        QCOMPARE(processesOf(host), QList<pid_t>()); // nothing was started
        // What it installed is remembered (the new bytes' digest), so the next check need not
        // read it.
        const QString cache =
            CheckCache(Installation(install.path()), home.path() + "/updater").filePath();
        QVERIFY2(readFile(cache).contains(QByteArray::fromHex(md5Of(newB).toLatin1())),
                 qPrintable(cache));
        // And the lock is free again: the next start finds everything up to date.
        QCOMPARE(runProgram(updaterBinary(), arguments, options).exitCode, 0);
    }

    // A waiter's commit cut short (the moves done, their flush failed) leaves its journal: the
    // waiter says so and exits 3, and the next start finishes the release, starting nothing.
    void aWaiterCutShortLeavesTheCommitToTheNextStart()
    {
        QTemporaryDir install, home;
        TestServer server;
        stopFirstPass("stopped", install.path(), server);
        if (QTest::currentTestFailed())
            return;
        serveRelease(server, true);
        server.serve("/m.xml", manifestXml(release()));
        const QStringList arguments{"WebXmlPath:" + server.url("/m.xml"),
                                    "WebPath:" + server.url("/files"), "OutPath:" + install.path(),
                                    "ReStart:app"};
        // Traced: without the leak checker, which cannot run under ptrace.
        ProgramOptions options = tracedOptions();
        options.environment.insert("XDG_CACHE_HOME", home.path());
        // The pass's thread flushes the journal's folder as it stages, then the turn to
        // committing, then the folders the moves changed: the third.
        const ProgramRun waiter =
            runProgram("strace",
                       QStringList{"-f", "-o", "/dev/null", "-e", "inject=fsync:error=EIO:when=3",
                                   updaterBinary(), "--install-when-closed"} +
                           arguments,
                       options);
        QCOMPARE(waiter.exitCode, 3);
        QVERIFY2(waiter.err.contains("updater: outcome: interrupted"), waiter.err.constData());
        QVERIFY(QFileInfo::exists(journalPath(Installation(install.path()))));

        const ProgramRun next = runProgram(updaterBinary(), arguments, options);
        QCOMPARE(next.exitCode, 0);
        QVERIFY2(next.err.contains("updater: outcome: up-to-date"), next.err.constData());
        QCOMPARE(readFile(install.filePath("a.bin")), newA);
        QCOMPARE(readFile(install.filePath("lib/b.bin")), newB);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    // Kept bytes wait only for a manifest that asks for them: the check of one that does not
    // removes them, one that cannot be read keeps them.
    void keptFilesGoWhenNoManifestAsksForThem()
    {
        QTemporaryDir install, home;
        TestServer server;
        stopFirstPass("stopped", install.path(), server);
        if (QTest::currentTestFailed())
            return;
        ProgramOptions options;
        options.environment.insert("XDG_CACHE_HOME", home.path());
        const auto check = [&] {
            return runProgram(updaterBinary(),
                              {"WebXmlPath:" + server.url("/m.xml"),
                               "WebPath:" + server.url("/files"), "OutPath:" + install.path(),
                               "ReStart:app"},
                              options)
                .exitCode;
        };
        TestServer::Reply unavailable;
        unavailable.status = 503;
        server.serve("/m.xml", unavailable);
        QCOMPARE(check(), 1);
        QCOMPARE(stagedFilesBelow(install.path()).size(), 3);

        // Another release asks for a's bytes and not for b's: b's go.
        UpdateList other = release();
        other[1].md5 = md5Of("another b");
        UpdatePlan otherPlan = planFor(other, server.url("/files"), install.path());
        sweepKeptFiles(Installation(install.path()), otherPlan);
        QVERIFY(!keptFileOf(install.path(), "a.bin").isEmpty());
        QCOMPARE(stagedFilesBelow(install.path()).size(), 2);

        // Someone installed the release meanwhile: the check finds it up to date.
        writeFile(install.filePath("a.bin"), newA);
        writeFile(install.filePath("lib/b.bin"), newB);
        server.serve("/m.xml", manifestXml(release()));
        QCOMPARE(check(), 0);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
        QVERIFY(QDir(install.filePath("lib")).exists());
    }
};

QTEST_GUILESS_MAIN(KeptTest)
#include "tst_kept.moc"
