#include "Processes.h"
#include "TestFiles.h"
#include "TestServer.h"
#include "Wait.h"
#include "WorkerPass.h"

#include "update/install/FileUpdater.h"
#include "update/install/HostProgram.h"
#include "update/net/CurlGlobal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// What stands at the path before the pass, for the mode table.
enum class Before { Nothing, File0750, DanglingLink };

} // namespace

// What an installed file becomes (its mode), when the commit may happen (the host gone), and
// what an earlier run left.
class WorkerInstallTest : public QObject {
    Q_OBJECT

private slots:
    void installedFilesGetTheirMode_data()
    {
        QTest::addColumn<int>("listed");
        QTest::addColumn<int>("before");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("host");
        QTest::addColumn<int>("expected"); // with the test's own umask applied to 0 and 1 below
        const QByteArray elf("\x7f"
                             "ELF\x02\x01\x01");
        const QByteArray script("#!/bin/sh\nexit 0\n");
        const QByteArray data("plain data");
        constexpr int plain = 0, executable = 1; // 0666 or 0777 under the umask
        const int nothing = int(Before::Nothing), old = int(Before::File0750),
                  dangling = int(Before::DanglingLink);
        QTest::newRow("listed over a file") << 0755 << old << data << false << 0755;
        QTest::newRow("listed beats the ELF header") << 0600 << nothing << elf << false << 0600;
        QTest::newRow("listed, masked to 0777") << 04755 << nothing << data << false << 0755;
        QTest::newRow("replaced file keeps its bits") << -1 << old << elf << false << 0750;
        QTest::newRow("new ELF program") << -1 << nothing << elf << false << executable;
        QTest::newRow("new script") << -1 << nothing << script << false << executable;
        QTest::newRow("new data") << -1 << nothing << data << false << plain;
        QTest::newRow("ELF over a dangling link") << -1 << dangling << elf << false << executable;
        QTest::newRow("data over a dangling link") << -1 << dangling << data << false << plain;
        QTest::newRow("host without a header") << -1 << nothing << data << true << 0744;
        QTest::newRow("host listed without x") << 0644 << nothing << data << true << 0744;
    }

    void installedFilesGetTheirMode()
    {
        QFETCH(int, listed);
        QFETCH(int, before);
        QFETCH(QByteArray, body);
        QFETCH(bool, host);
        QFETCH(int, expected);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (expected == 0 || expected == 1)
            expected = (expected ? 0777 : 0666) & int(~mask);
        QTemporaryDir install;
        const QString path = install.filePath("bin/prog");
        if (before == int(Before::File0750)) {
            writeFile(path, "old");
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0750) == 0);
        } else if (before == int(Before::DanglingLink)) {
            QDir().mkpath(install.filePath("bin"));
            QVERIFY(QFile::link(install.filePath("nowhere"), path));
        }
        TestServer server;
        UpdateEntry entry = served(server, "bin/prog", body);
        entry.mode = listed;

        QVERIFY(
            runPass({entry}, server.url("/files"), install.path(), host ? "bin/prog" : "").ok());
        QCOMPARE(readFile(path), body);
        struct stat st {};
        QVERIFY(::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode));
        QCOMPARE(QString::number(st.st_mode & 07777, 8), QString::number(expected, 8));
    }

    // The files arrive while the host runs; only then is it asked to end, and the commit waits
    // until its last process is gone. One that has ended and only waits to be reaped (a zombie) is
    // gone already, and so is every program of the same name that runs from elsewhere, or the
    // pass would wait out the whole wait.
    void commitWaitsForTheHostToEnd()
    {
        QTemporaryDir install, work;
        // Short enough (15 bytes) for the kernel's own name of a zombie to be the whole name.
        const QString host = "zw" + uniqueToken().right(13);
        copyProbe(install.filePath(host));
        const pid_t zombie = startProcess(install.filePath(host));
        // The same program in another installation is not this one's host: never waited for.
        QTemporaryDir elsewhere;
        copyProbe(elsewhere.filePath(host));
        const pid_t other = startProcess(elsewhere.filePath(host));
        QVERIFY(zombie > 0 && other > 0);
        ::kill(zombie, SIGKILL); // and not reaped, until the end
        QVERIFY(waitFor([&] {
            return readFile(QStringLiteral("/proc/%1/stat").arg(zombie)).contains(") Z ");
        }));
        // A host whose dialog keeps it open when asked to end.
        const QString said = work.filePath("said");
        const pid_t running = startReadyProcess(install.filePath(host), "stays", said);
        QVERIFY(running > 0);
        writeFile(install.filePath("data.txt"), "old");
        TestServer server;
        std::atomic<bool> lastByte{false};
        TestServer::Reply reply;
        reply.body = "new";
        reply.holdUntilSet = &lastByte;
        server.serve("/files/data.txt", reply);
        FileUpdater updater({{"data.txt", md5Of("new")}}, server.url("/files"), install.path(),
                            nullptr);
        updater.setHostProgram(host);
        updater.setClosingRules({std::chrono::minutes(5)});
        const PassWatch watch(updater);
        updater.start();

        // The host is left alone while the server holds back the file's bytes.
        QVERIFY(waitFor([&] { return server.requestCount("/files/data.txt") == 1; }));
        waitLongerThan(programStartMs());
        QVERIFY(isRunning(running) && !watch.awaitingHost);
        QCOMPARE(readFile(said), QByteArray("ready"));
        lastByte = true;
        // Once the file is there the commit waits; a few of its looks at the running host later
        // (and well inside the longest it waits) it is still waiting.
        QVERIFY(waitFor([&] { return watch.awaitingHost; }));
        QVERIFY(waitFor([&] { return readFile(said) == "ready asked"; }));
        QTest::qWait(int(std::clamp<qint64>(programStartMs() * 5, 500, 5000)));
        QVERIFY(watch.results.isEmpty());
        QCOMPARE(readFile(install.filePath("data.txt")), QByteArray("old"));
        stopProcess(running);
        QVERIFY(waitFor([&] { return !watch.results.isEmpty(); }, 3000));
        QCOMPARE(watch.results, QList<bool>{true});
        QCOMPARE(readFile(install.filePath("data.txt")), QByteArray("new"));
        QVERIFY(isRunning(other));
        stopProcess(other);
        waitpid(zombie, nullptr, 0);
    }

    // A folder on a file's way turned into a link out of the installation after the check: the
    // pass stages nothing there, fetches nothing, and fails naming the file.
    void aLinkPutOnTheWayAfterTheCheckIsNotFollowed()
    {
        QTemporaryDir install, outside;
        QVERIFY(QDir().mkpath(install.filePath("lib")));
        TestServer server;
        server.serve("/files/lib/a.so", std::string("new"));
        const UpdatePlan plan =
            planFor({{"lib/a.so", md5Of("new")}}, server.url("/files"), install.path());
        QVERIFY(QDir(install.filePath("lib")).removeRecursively());
        QVERIFY(QFile::link(outside.path(), install.filePath("lib")));
        FileUpdater updater(plan, nullptr);
        QSignalSpy finished(&updater, &FileUpdater::finished);
        updater.start();
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QVERIFY2(updater.failure().startsWith("lib/a.so failed: "), qPrintable(updater.failure()));
        QCOMPARE(server.requestCount(), size_t(0));
        QCOMPARE(
            QDir(outside.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList());
        QCOMPARE(
            QDir(install.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"lib"});
    }

    // The pass asks its host to end and lets it save: one that handles the request ends by itself
    // with its last words written; one that ignores it is ended once the wait is over. The release
    // is installed either way, and the host's process is gone before the files are replaced.
    void theHostIsAskedToEnd_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::newRow("it saves and exits") << QByteArray("saves");
        QTest::newRow("it stays") << QByteArray("stays");
    }

    void theHostIsAskedToEnd()
    {
        QFETCH(QByteArray, mode);
        QTemporaryDir install, work;
        const QString host = "askedhost-" + uniqueToken();
        copyProbe(install.filePath(host));
        writeFile(install.filePath("data.txt"), "old");
        const QString said = work.filePath("said");
        const pid_t running = startReadyProcess(install.filePath(host), mode, said);
        QVERIFY(running > 0);
        TestServer server;
        server.serve("/files/data.txt", std::string("new"));
        FileUpdater updater({{"data.txt", md5Of("new")}}, server.url("/files"), install.path(),
                            nullptr);
        updater.setHostProgram(host);
        updater.setClosingRules({std::chrono::milliseconds(1000)});
        QSignalSpy finished(&updater, &FileUpdater::finished);
        updater.start();
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QCOMPARE(readFile(install.filePath("data.txt")), QByteArray("new"));
        if (mode == "saves") {
            int status = -1;
            QCOMPARE(waitpid(running, &status, 0), running);
            QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            QCOMPARE(readFile(said), QByteArray("saved"));
        } else {
            QVERIFY(endedBySigkill(running));
        }
    }

    // Asked, the pass closes the host only as the person agrees: a host that saves and exits is
    // closed once the files are there; one that stays after the wait is ended at once only on a
    // second yes; a no leaves it running and installs nothing.
    void theHostIsClosedOnlyAsThePersonAgrees_data()
    {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<QList<bool>>("answers"); // to each question, in turn
        QTest::addColumn<bool>("installed");
        // clang-format off
        QTest::newRow("closed, it saves") << QByteArray("saves") << QList<bool>{true} << true;
        QTest::newRow("kept running") << QByteArray("saves") << QList<bool>{false} << false;
        QTest::newRow("closed, it stays, ended") << QByteArray("stays") << QList<bool>{true, true} << true;
        QTest::newRow("closed, it stays, kept") << QByteArray("stays") << QList<bool>{true, false} << false;
        // clang-format on
    }

    void theHostIsClosedOnlyAsThePersonAgrees()
    {
        QFETCH(QByteArray, mode);
        QFETCH(QList<bool>, answers);
        QFETCH(bool, installed);
        QTemporaryDir install, work;
        const QString host = "agreehost-" + uniqueToken();
        copyProbe(install.filePath(host));
        writeFile(install.filePath("data.txt"), "old");
        const QString said = work.filePath("said");
        const pid_t running = startReadyProcess(install.filePath(host), mode, said);
        QVERIFY(running > 0);
        const auto reap = qScopeGuard([&] { stopProcess(running); });
        TestServer server;
        server.serve("/files/data.txt", std::string("new"));
        FileUpdater updater({{"data.txt", md5Of("new")}}, server.url("/files"), install.path(),
                            nullptr);
        updater.setHostProgram(host);
        updater.setClosingRules({std::chrono::milliseconds(500)});
        updater.setAsking(true);
        QList<int> asked;
        QList<QStringList> named;
        bool askedInTime = true; // after the file arrived, of a host that runs
        QObject::connect(
            &updater, &FileUpdater::questionAsked, [&](int question, const QStringList &programs) {
                asked.append(question);
                named.append(programs);
                askedInTime = askedInTime && server.requestCount() == 1 && isRunning(running);
                updater.answer(answers.value(asked.size() - 1));
            });
        QSignalSpy finished(&updater, &FileUpdater::finished);
        updater.start();
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.at(0).at(0).toBool(), installed);
        QList<int> questions{int(PassSink::Question::CloseToInstall)};
        if (answers.size() > 1)
            questions.append(int(PassSink::Question::EndAtOnce));
        QCOMPARE(asked, questions);
        QVERIFY(askedInTime);
        for (const QStringList &programs : named)
            QCOMPARE(programs, QStringList{host});
        QCOMPARE(readFile(install.filePath("data.txt")), installed ? "new" : "old");
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
        if (!installed) {
            QVERIFY(isRunning(running));
            QCOMPARE(readFile(said), answers.first() ? "ready asked" : "ready");
        } else if (mode == "saves") {
            int status = -1;
            QCOMPARE(waitpid(running, &status, 0), running);
            QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else {
            QVERIFY(endedBySigkill(running));
        }
    }

    // Every program that runs or maps a file the release replaces is closed with the person's
    // yes, and named: a host started through a script that execs the real program (which the
    // release replaces), a viewer from elsewhere that maps a library of the release, and one that
    // maps another name of a released file (a hard link outside the installation). A program that
    // maps a file the release leaves alone runs on.
    void everyProgramHoldingAReleasedFileIsClosed()
    {
        QTemporaryDir install, work;
        const QString app = "holdapp-" + uniqueToken();
        const QString viewer = "holdviewer-" + uniqueToken();
        const QString bystander = "holdby-" + uniqueToken();
        const QString linker = "holdlink-" + uniqueToken();
        copyProbe(install.filePath(app));
        writeFile(install.filePath("app.sh"),
                  "#!/bin/sh\nexec \"$(dirname \"$0\")/" + app.toUtf8() + "\"\n");
        QVERIFY(QFile::setPermissions(install.filePath("app.sh"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        writeFile(install.filePath("lib/plugin.so"), "plugin 1");
        writeFile(install.filePath("notes.txt"), "the person's");
        copyProbe(work.filePath(viewer));
        copyProbe(work.filePath(bystander));
        copyProbe(work.filePath(linker));
        writeFile(install.filePath("lib/data.bin"), "data 1");
        QCOMPARE(::link(QFile::encodeName(install.filePath("lib/data.bin")).constData(),
                        QFile::encodeName(work.filePath("data-elsewhere.bin")).constData()),
                 0);
        const pid_t host = startReadyProcess(install.filePath("app.sh"), "saves",
                                             work.filePath("host"), {}, install.filePath(app));
        const auto mapping = [&](const QString &program, const QString &file) {
            return startReadyProcess(work.filePath(program), "maps",
                                     work.filePath(program + ".said"),
                                     {"PROBE_MAP=" + QFile::encodeName(install.filePath(file))});
        };
        const pid_t viewing = mapping(viewer, "lib/plugin.so");
        const pid_t standingBy = mapping(bystander, "notes.txt");
        const pid_t linked = startReadyProcess(
            work.filePath(linker), "maps", work.filePath(linker + ".said"),
            {"PROBE_MAP=" + QFile::encodeName(work.filePath("data-elsewhere.bin"))});
        const auto reap = qScopeGuard([&] {
            for (const pid_t pid : {host, viewing, standingBy, linked})
                stopProcess(pid);
        });
        QVERIFY(host > 0 && viewing > 0 && standingBy > 0 && linked > 0);
        TestServer server;
        const QList<UpdateEntry> list{served(server, app, "app 2"),
                                      served(server, "lib/plugin.so", "plugin 2"),
                                      served(server, "lib/data.bin", "data 2")};
        FileUpdater updater(list, server.url("/files"), install.path(), nullptr);
        updater.setHostProgram("app.sh");
        updater.setAsking(true);
        QStringList named;
        QObject::connect(&updater, &FileUpdater::questionAsked,
                         [&](int, const QStringList &programs) {
                             named = programs;
                             updater.answer(true);
                         });
        QSignalSpy finished(&updater, &FileUpdater::finished);
        updater.start();
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        named.sort();
        QStringList expected{app, viewer, linker};
        expected.sort();
        QCOMPARE(named, expected);
        int status = -1;
        QCOMPARE(waitpid(host, &status, 0), host);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QCOMPARE(readFile(work.filePath("host")), QByteArray("saved"));
        QVERIFY(endedOnRequest(viewing));
        QVERIFY(endedOnRequest(linked));
        QVERIFY(isRunning(standingBy));
        QCOMPARE(readFile(install.filePath("lib/plugin.so")), QByteArray("plugin 2"));
    }

    // The host a person has after a pass that had ended it: the new one after an installation; the
    // old one again when nothing changed; none while a journal waits for the next start, which
    // finishes or undoes the release. A host the pass did not end is not started: the person did
    // not lose it (the window's 完成 starts one).
    void theHostAfterAPass_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("ended");
        QTest::addColumn<bool>("started");
        const int installed = int(PassOutcome::Installed),
                  notInstalled = int(PassOutcome::NotInstalled),
                  interrupted = int(PassOutcome::Interrupted);
        QTest::newRow("installed, the host had been ended") << installed << true << true;
        QTest::newRow("installed, no host was running") << installed << false << false;
        QTest::newRow("nothing changed, the host had been ended") << notInstalled << true << true;
        QTest::newRow("nothing changed, no host was running") << notInstalled << false << false;
        QTest::newRow("interrupted, the host had been ended") << interrupted << true << false;
    }

    void theHostAfterAPass()
    {
        QFETCH(int, outcome);
        QFETCH(bool, ended);
        QFETCH(bool, started);
        QTemporaryDir install;
        const QString path = install.filePath("afterhost-" + uniqueToken());
        copyProbe(path);
        HostProgram host;
        host.setPath(path, QFileInfo(install.path()).canonicalFilePath());
        if (ended) {
            const pid_t running = startProcess(path);
            QVERIFY(running > 0);
            QCOMPARE(host.askToEnd({os::ProcessId(running)}), 1);
            QVERIFY(endedOnRequest(running));
        }
        host.startAfter(PassOutcome(outcome));
        if (started) {
            QVERIFY(waitFor([&] { return processesOf(path).size() == 1; }));
        } else {
            waitLongerThan(programStartMs());
            QVERIFY(processesOf(path).isEmpty());
        }
        for (const pid_t pid : processesOf(path))
            ::kill(pid, SIGKILL);
    }

    // The commit moves only the file it verified: a staged file removed, rewritten in place with
    // its modification time put back, or replaced by another file of the same bytes and times
    // while the pass waits for the host fails the pass, which puts back what it moved. The pass's
    // other file, moved first, is put back too.
    void theCommitMovesOnlyWhatItVerified_data()
    {
        QTest::addColumn<QString>("change"); // removed, rewritten, replaced
        QTest::newRow("the staged file removed") << "removed";
        QTest::newRow("rewritten in place, its time put back") << "rewritten";
        QTest::newRow("replaced by a copy with its times") << "replaced";
    }

    void theCommitMovesOnlyWhatItVerified()
    {
        QFETCH(QString, change);
        QTemporaryDir install, work;
        const QString host = "cv" + uniqueToken().right(13);
        copyProbe(install.filePath(host));
        writeFile(install.filePath("a.txt"), "old a");
        writeFile(install.filePath("z.txt"), "old z");
        TestServer server;
        const QList<UpdateEntry> list{served(server, "a.txt", "new a"),
                                      served(server, "z.txt", "new z")};
        FileUpdater updater(list, server.url("/files"), install.path(), nullptr);
        updater.setHostProgram(host);
        updater.setClosingRules({std::chrono::minutes(5)});
        const PassWatch watch(updater);
        // A host that stays when asked to end keeps the commit waiting while the staged file
        // changes.
        const QString said = work.filePath("said");
        const pid_t running = startReadyProcess(install.filePath(host), "stays", said);
        QVERIFY(running > 0);
        updater.start();
        QVERIFY(waitFor([&] { return watch.awaitingHost; }));
        const QStringList staged = stagedFilesBelow(install.path()).filter(".part");
        QCOMPARE(staged.size(), 2);
        // The staged file of z.txt, the second to move: the one with z's bytes.
        QString target;
        for (const QString &name : staged) {
            if (readFile(install.filePath(name)) == "new z")
                target = install.filePath(name);
        }
        QVERIFY(!target.isEmpty());
        const QByteArray path = QFile::encodeName(target);
        struct stat before {};
        QVERIFY(::stat(path.constData(), &before) == 0);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        if (change == "removed") {
            QVERIFY(QFile::remove(target));
        } else if (change == "rewritten") {
            QFile file(target);
            QVERIFY(file.open(QIODevice::ReadWrite));
            file.write("evil!");
            file.close();
            QVERIFY(::utimensat(AT_FDCWD, path.constData(), times, 0) == 0);
        } else {
            writeFile(target + ".copy", "new z");
            QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(target + ".copy").constData(), times,
                                0) == 0);
            QVERIFY(::rename(QFile::encodeName(target + ".copy").constData(), path.constData()) ==
                    0);
        }
        stopProcess(running);
        QVERIFY(waitFor([&] { return !watch.results.isEmpty(); }));
        QCOMPARE(watch.results, QList<bool>{false});
        QCOMPARE(readFile(install.filePath("a.txt")), QByteArray("old a"));
        QCOMPARE(readFile(install.filePath("z.txt")), QByteArray("old z"));
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
        QVERIFY(!QFileInfo::exists(install.filePath(".upd-journal")));
    }

    void leftoversOfAKilledRunAreRemoved()
    {
        QTemporaryDir install;
        writeFile(install.filePath(".upd-Ab3dE9.part"), "left by a killed run");
        writeFile(install.filePath("sub/.upd-000000.part"), "also left behind");
        writeFile(install.filePath("untouched/.upd-111111.part"), "not a directory we write to");
        writeFile(install.filePath(".upd-toolong7.part"), "not of the pattern");
        TestServer server;
        const UpdateList list{served(server, "a.txt", "a"), served(server, "sub/b.txt", "b")};

        QVERIFY(runPass(list, server.url("/files"), install.path()).ok());
        QVERIFY(!QFileInfo::exists(install.filePath(".upd-Ab3dE9.part")));
        QVERIFY(!QFileInfo::exists(install.filePath("sub/.upd-000000.part")));
        QVERIFY(QFileInfo::exists(install.filePath("untouched/.upd-111111.part")));
        QVERIFY(QFileInfo::exists(install.filePath(".upd-toolong7.part")));
    }

private:
    CurlGlobal m_curl;
};

QTEST_GUILESS_MAIN(WorkerInstallTest)
#include "tst_worker_install.moc"
