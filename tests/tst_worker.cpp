#include "CurlGlobal.h"
#include "PassFaults.h"
#include "Processes.h"
#include "TestFiles.h"
#include "TestServer.h"
#include "Wait.h"

#include "update/base/ReservedName.h"
#include "update/install/FileUpdater.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

struct Progress {
    int current;
    int total;
    QString fileName;
    bool operator==(const Progress &o) const
    {
        return current == o.current && total == o.total && fileName == o.fileName;
    }
};

// Runs one pass to its end and records what the window would see.
struct Pass {
    QList<Progress> progress;
    QList<bool> results;
    bool resultBeforeLastProgress = false;

    bool ok() const { return results == QList<bool>{true}; }
    bool failed() const { return results == QList<bool>{false}; }
};

Pass runPass(const UpdateList &list, const QString &webPath, const QString &outPath,
             const QString &host = QString())
{
    Pass pass;
    FileUpdater updater(list, webPath, outPath, nullptr);
    updater.setHostProgram(host);
    QObject::connect(&updater, &FileUpdater::progressUpdated,
                     [&](int current, int total, const QString &name) {
                         if (!pass.results.isEmpty())
                             pass.resultBeforeLastProgress = true;
                         pass.progress.append({current, total, name});
                     });
    QObject::connect(&updater, &FileUpdater::finished, [&](bool ok) { pass.results.append(ok); });
    updater.start();
    waitFor([&] { return !pass.results.isEmpty(); }, 60000);
    QTest::qWait(120); // a few more ticks: nothing else may arrive
    return pass;
}

UpdateEntry served(TestServer &server, const QString &path, const QByteArray &body)
{
    server.serve("/files/" + path.toStdString(), body);
    return {path, md5Of(body)};
}

// What stands at the path before the pass, for the mode table.
enum class Before { Nothing, File0750, DanglingLink };

} // namespace

Q_DECLARE_METATYPE(UpdateList)

class WorkerTest : public QObject {
    Q_OBJECT

private slots:

    void emptyListReportsSuccessOnTheNextTick()
    {
        QTemporaryDir install;
        FileUpdater updater({}, QStringLiteral("http://127.0.0.1:1"), install.path(), nullptr);
        QSignalSpy finished(&updater, &FileUpdater::finished);
        QSignalSpy progress(&updater, &FileUpdater::progressUpdated);
        updater.start();
        QCOMPARE(finished.count(), 0); // never from within start()
        QVERIFY(finished.wait(1000));
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QCOMPARE(progress.count(), 0);
    }

    void allFilesInListOrder()
    {
        QTemporaryDir install;
        writeFile(install.filePath("A.txt"), "old A");
        TestServer server;
        const UpdateList list{served(server, "A.txt", "new A"), served(server, "a/b/c.dll", "deep"),
                              served(server, "z.bin", QByteArray(200000, 'z'))};

        const Pass pass = runPass(list, server.url("/files"), install.path());
        QVERIFY(pass.ok());
        QCOMPARE(pass.progress,
                 (QList<Progress>{{1, 3, "A.txt"}, {2, 3, "a/b/c.dll"}, {3, 3, "z.bin"}}));
        QVERIFY(!pass.resultBeforeLastProgress);
        QCOMPARE(readFile(install.filePath("A.txt")), QByteArray("new A"));
        QCOMPARE(readFile(install.filePath("a/b/c.dll")), QByteArray("deep"));
        QCOMPARE(readFile(install.filePath("z.bin")), QByteArray(200000, 'z'));
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    // A failure at file k of n: progress for every file taken up (all three are in flight at
    // once), then false, and the installation exactly as it was, without staged files. A commit
    // fails only after every file has arrived. requested: how often the failing file was asked for.
    void failedPassLeavesTheInstallationAlone_data()
    {
        QTest::addColumn<FaultSetup>("setup");
        QTest::addColumn<int>("failsAt");
        QTest::addColumn<int>("requested");
        // clang-format off
        QTest::newRow("error page") << errorStatus("2.txt", 404) << 2 << 1;
        QTest::newRow("forbidden") << errorStatus("2.txt", 403) << 2 << 1;
        QTest::newRow("body does not match its digest: asked for twice") << wrongBytes("2.txt") << 2 << 2;
        QTest::newRow("mismatch at the last file") << wrongBytes("3/new.txt") << 3 << 2;
        QTest::newRow("directory at the first target") << directoryAtTarget("1.txt") << 1 << 1;
        QTest::newRow("directory at the last target: replaced files put back") << directoryAtTarget("3/new.txt") << 3 << 1;
        // clang-format on
    }

    void failedPassLeavesTheInstallationAlone()
    {
        QFETCH(FaultSetup, setup);
        QFETCH(int, failsAt);
        QFETCH(int, requested);

        QTemporaryDir install;
        writeFile(install.filePath("1.txt"), "old one");
        writeFile(install.filePath("2.txt"), "old two");
        writeFile(install.filePath("keep/other.txt"), "untouched");
        writeFile(install.filePath("3/existing.txt"), "so no directory needs creating");
        TestServer server;
        UpdateList list{served(server, "1.txt", "new one"), served(server, "2.txt", "new two"),
                        served(server, "3/new.txt", "brand new")};
        const UpdateEntry failing = list[failsAt - 1];
        PassFixture fixture{server, list, install.path(), "/files", {}};
        setup(fixture);
        const auto before = treeSnapshot(install.path());

        const Pass pass = runPass(list, server.url("/files"), install.path());
        QVERIFY(pass.failed());
        QCOMPARE(pass.progress,
                 (QList<Progress>{{1, 3, "1.txt"}, {2, 3, "2.txt"}, {3, 3, "3/new.txt"}}));
        QCOMPARE(server.requestCount("/files/" + failing.path.toStdString()), size_t(requested));
        QCOMPARE(treeSnapshot(install.path()), before);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    // The SHA-256 and length a manifest lists bind the download as well as its MD5. A body past
    // its length is cut off while it arrives, even when the server announces no length.
    void listedSha256AndSizeBindTheDownload_data()
    {
        QTest::addColumn<QString>("sha256");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("chunked");
        QTest::addColumn<bool>("ok");
        const QByteArray body(300000, 'q');
        const QString right = sha256Of(body);
        const QString wrong = sha256Of("something else");
        const qint64 length = body.size();
        // clang-format off
        QTest::newRow("both match") << right << length << false << true;
        QTest::newRow("both match, no length announced") << right << length << true << true;
        QTest::newRow("sha256 differs") << wrong << length << false << false;
        QTest::newRow("longer than its size") << right << length - 1 << false << false;
        QTest::newRow("longer than its size, no length announced") << right << length - 1 << true << false;
        QTest::newRow("shorter than its size") << right << length + 1 << false << false;
        QTest::newRow("sha256 alone") << right << qint64(-1) << false << true;
        QTest::newRow("size alone") << QString() << length << true << true;
        // clang-format on
    }

    void listedSha256AndSizeBindTheDownload()
    {
        QFETCH(QString, sha256);
        QFETCH(qint64, size);
        QFETCH(bool, chunked);
        QFETCH(bool, ok);
        QTemporaryDir install;
        writeFile(install.filePath("lib.so"), "old");
        TestServer server;
        const QByteArray body(300000, 'q');
        TestServer::Reply reply;
        reply.body = body.toStdString();
        if (chunked)
            reply.mode = TestServer::Mode::Chunked;
        server.serve("/files/lib.so", reply);
        const auto before = treeSnapshot(install.path());

        const UpdateList list{UpdateEntry("lib.so", md5Of(body), sha256, size)};
        const Pass pass = runPass(list, server.url("/files"), install.path());
        QCOMPARE(pass.ok(), ok);
        if (ok)
            QCOMPARE(readFile(install.filePath("lib.so")), body);
        else
            QCOMPARE(treeSnapshot(install.path()), before);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    // A failed pass takes away the directories it made, and only those.
    void failedPassRemovesTheDirectoriesItMade()
    {
        QTemporaryDir install;
        writeFile(install.filePath("kept/old.txt"), "old");
        TestServer server;
        const UpdateList list{served(server, "kept/new/deep/a.txt", "a"),
                              served(server, "made/b.txt", "b"),
                              {"z.txt", md5Of("z")}};
        const auto before = treeSnapshot(install.path());
        const Pass pass = runPass(list, server.url("/files"), install.path()); // z.txt: 404
        QVERIFY(pass.failed());
        QCOMPARE(treeSnapshot(install.path()), before);
    }

    void refusedPathIsNeitherCreatedNorRequested_data()
    {
        QTest::addColumn<QString>("path");
        // clang-format off
        QTest::newRow("absolute") << "%ROOT%/absolute/x";
        QTest::newRow("climbing out") << "../outside/x";
        QTest::newRow("climbing out by backslashes") << "sub\\..\\..\\outside\\x";
        // clang-format on
    }

    void refusedPathIsNeitherCreatedNorRequested()
    {
        QFETCH(QString, path);
        QTemporaryDir root;
        const QString install = root.filePath("install");
        QDir().mkpath(install);
        TestServer server;
        path.replace("%ROOT%", root.path());
        const UpdateList list{served(server, "a.txt", "a"), {path, md5Of("x")}};

        const auto before = treeSnapshot(root.path());
        const Pass pass = runPass(list, server.url("/files"), install);
        QVERIFY(pass.failed());
        QCOMPARE(pass.progress, (QList<Progress>{{1, 2, "a.txt"}}));
        // The pass ends as it reaches the refused entry: the file before it is abandoned too.
        QCOMPARE(server.requestCount(), size_t(0));
        QCOMPARE(treeSnapshot(root.path()), before);
    }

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

    // The commit waits until the host's last process is gone; one that has ended and only waits
    // to be reaped (a zombie) is gone already, and so is every program of the same name that
    // runs from elsewhere, or the pass would wait out the whole 10 s.
    void commitWaitsForTheHostToEnd()
    {
        QTemporaryDir install;
        // Short enough (15 bytes) for the kernel's own name of a zombie to be the whole name.
        const QString host = "zw" + uniqueToken().right(13);
        copyProbe(install.filePath(host));
        const pid_t running = startProcess(install.filePath(host));
        const pid_t zombie = startProcess(install.filePath(host));
        // The same program in another installation is not this one's host: never waited for.
        QTemporaryDir elsewhere;
        copyProbe(elsewhere.filePath(host));
        const pid_t other = startProcess(elsewhere.filePath(host));
        QVERIFY(running > 0 && zombie > 0 && other > 0);
        ::kill(zombie, SIGKILL); // and not reaped, until the end
        QVERIFY(waitFor([&] {
            return readFile(QStringLiteral("/proc/%1/stat").arg(zombie)).contains(") Z ");
        }));
        writeFile(install.filePath("data.txt"), "old");
        TestServer server;
        FileUpdater updater({served(server, "data.txt", "new")}, server.url("/files"),
                            install.path(), nullptr);
        updater.setHostProgram(host);
        QList<bool> results;
        connect(&updater, &FileUpdater::finished, [&](bool ok) { results.append(ok); });
        updater.start();

        QTest::qWait(1500);
        QVERIFY(results.isEmpty());
        QCOMPARE(readFile(install.filePath("data.txt")), QByteArray("old"));
        stopProcess(running);
        QVERIFY(waitFor([&] { return !results.isEmpty(); }, 3000));
        QCOMPARE(results, QList<bool>{true});
        QCOMPARE(readFile(install.filePath("data.txt")), QByteArray("new"));
        QVERIFY(isRunning(other));
        stopProcess(other);
        waitpid(zombie, nullptr, 0);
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

    // The reader ignores these names; a list that holds one anyway (from a reader of another
    // version) fails before anything is staged.
    void theUpdatersOwnNamesAreRefused_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("the journal") << ".upd-journal";
        QTest::newRow("the journal through a folder") << "x/../.upd-journal";
        QTest::newRow("a staged name in a folder") << "sub/.upd-LISTED.part";
        QTest::newRow("the floor") << "./.upd-floor";
    }

    void theUpdatersOwnNamesAreRefused()
    {
        QFETCH(QString, path);
        QTemporaryDir install;
        TestServer server;
        const UpdateList list{served(server, "a.txt", "a"), served(server, path, "release")};
        QVERIFY(!runPass(list, server.url("/files"), install.path()).ok());
        QVERIFY(!QFileInfo::exists(install.filePath("a.txt")));
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    void pathsAreEscapedInTheRequest_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("local");
        QTest::addColumn<QString>("target");

        // clang-format off
        QTest::newRow("space") << "/files" << "my file.txt" << "my file.txt" << "/files/my%20file.txt";
        QTest::newRow("non-ASCII") << "/files" << "数据/版本.txt" << "数据/版本.txt"
                                   << "/files/%E6%95%B0%E6%8D%AE/%E7%89%88%E6%9C%AC.txt";
        QTest::newRow("backslashes") << "/files" << "bin\\app.exe" << "bin/app.exe"
                                     << "/files/bin/app.exe";
        QTest::newRow("base ending in a slash") << "/files/" << "a.txt" << "a.txt" << "/files//a.txt";
        // clang-format on
    }

    void pathsAreEscapedInTheRequest()
    {
        QFETCH(QString, base);
        QFETCH(QString, path);
        QFETCH(QString, local);
        QFETCH(QString, target);

        QTemporaryDir install;
        TestServer server;
        const QByteArray body = "content of " + path.toUtf8();
        server.serve(QUrl::fromPercentEncoding(target.toUtf8()).toStdString(), body);
        const Pass pass =
            runPass({{path, md5Of(body)}}, server.url(base.toStdString()), install.path());
        QVERIFY(pass.ok());
        QCOMPARE(QString::fromStdString(server.requests().at(0).target), target);
        QCOMPARE(readFile(install.filePath(local)), body);
    }

    // Destruction during a transfer abandons it at once; nothing is installed, and no signal
    // arrives afterwards. When the interrupted file is the last one, only the check before the
    // commit stands between it and the installation.
    void destructionDuringATransferWaitsAndStaysSilent_data()
    {
        QTest::addColumn<bool>("another");
        QTest::newRow("another file after the interrupted one") << true;
        QTest::newRow("the interrupted file is the only one") << false;
    }

    void destructionDuringATransferWaitsAndStaysSilent()
    {
        QFETCH(bool, another);
        QTemporaryDir install;
        writeFile(install.filePath("a.txt"), "old");
        TestServer server;
        // Ten seconds of bytes: long past the moment of destruction.
        const std::string drip(100, 'd');
        server.serve("/files/a.txt", TestServer::dripping(drip, 100));
        UpdateList list{{"a.txt", md5Of(QByteArray::fromStdString(drip))}};
        if (another)
            list.append(served(server, "b.txt", "b"));
        const auto before = treeSnapshot(install.path());

        auto updater =
            std::make_unique<FileUpdater>(list, server.url("/files"), install.path(), nullptr);
        QSignalSpy progress(updater.get(), &FileUpdater::progressUpdated);
        QSignalSpy finished(updater.get(), &FileUpdater::finished);
        updater->start();
        QVERIFY(waitFor(
            [&] {
                return progress.count() == list.size() && server.requestCount("/files/a.txt") == 1;
            },
            5000));
        QElapsedTimer clock;
        clock.start();
        updater.reset();
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        QTest::qWait(150);
        QCOMPARE(progress.count(), list.size());
        QCOMPARE(finished.count(), 0);
        QCOMPARE(treeSnapshot(install.path()), before);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    void timerStopsAfterTheResultAndASecondStartDoesNothing()
    {
        QTemporaryDir install;
        TestServer server;
        const UpdateList list{served(server, "a", "a")};
        FileUpdater updater(list, server.url("/files"), install.path(), nullptr);
        QSignalSpy finished(&updater, &FileUpdater::finished);
        auto *timer = updater.findChild<QTimer *>();
        QVERIFY(timer && timer->isActive());
        updater.start();
        QVERIFY(finished.wait(10000));
        QVERIFY(!timer->isActive());
        updater.start();
        QTest::qWait(150);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(server.requestCount(), size_t(1));
    }

private:
    CurlGlobal m_curl;
};

QTEST_GUILESS_MAIN(WorkerTest)
#include "tst_worker.moc"
