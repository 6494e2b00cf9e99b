#include "PassFaults.h"
#include "TestFiles.h"
#include "TestServer.h"
#include "Wait.h"
#include "WorkerPass.h"

#include "update/install/FileUpdater.h"
#include "update/net/CurlGlobal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

Q_DECLARE_METATYPE(UpdateList)

namespace {

// The progress a pass showed: the files finished plus one, never past the list's size and never
// going back, each naming a file of the list.
bool progressCounts(const Pass &pass, const UpdateList &list)
{
    int last = 1;
    for (const Progress &p : pass.progress) {
        const bool listed = std::any_of(list.begin(), list.end(),
                                        [&](const UpdateEntry &e) { return e.path == p.fileName; });
        if (p.total != list.size() || p.current < last || p.current > p.total || !listed)
            return false;
        last = p.current;
    }
    return true;
}

} // namespace

// One download pass: every file in the list's order, and a pass that fails for any of them
// leaves the installation as it was. What the installed files become, and the worker object's
// own life, are tst_worker_install and tst_worker_lifetime.
class WorkerTest : public QObject {
    Q_OBJECT

private slots:
    void allFilesInListOrder()
    {
        QTemporaryDir install;
        writeFile(install.filePath("A.txt"), "old A");
        TestServer server;
        const UpdateList list{served(server, "A.txt", "new A"), served(server, "a/b/c.dll", "deep"),
                              served(server, "z.bin", QByteArray(200000, 'z'))};

        const Pass pass = runPass(list, server.url("/files"), install.path());
        QVERIFY(pass.ok());
        QVERIFY(progressCounts(pass, list));
        QCOMPARE(pass.progress.last().current, 3);
        QVERIFY(!pass.resultBeforeLastProgress);
        QCOMPARE(readFile(install.filePath("A.txt")), QByteArray("new A"));
        QCOMPARE(readFile(install.filePath("a/b/c.dll")), QByteArray("deep"));
        QCOMPARE(readFile(install.filePath("z.bin")), QByteArray(200000, 'z'));
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    // The bytes move as they arrive: received grows to what the listed sizes expect, and the
    // file named is the one still in transfer.
    void progressCountsTheBytes()
    {
        QTemporaryDir install;
        TestServer server;
        const QByteArray big(3000000, 'b');
        UpdateList list{served(server, "small.txt", "s")};
        list.append(UpdateEntry("big.bin", md5Of(big), QString(), big.size()));
        list[0].size = 1;
        server.serve("/files/big.bin", big);
        FileUpdater updater(list, server.url("/files"), install.path(), nullptr);
        QList<QPair<qint64, qint64>> bytes;
        QStringList names;
        connect(&updater, &FileUpdater::stageProgress, [&](int stage, qint64 got, qint64 all) {
            if (stage == ProgressEvent::Transferring)
                bytes.append({got, all});
        });
        connect(&updater, &FileUpdater::progressUpdated,
                [&](int, int, const QString &name) { names.append(name); });
        QSignalSpy finished(&updater, &FileUpdater::finished);
        updater.start();
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.first().first().toBool(), true);
        QVERIFY(!bytes.isEmpty());
        for (int i = 0; i < bytes.size(); ++i) {
            QCOMPARE(bytes[i].second, qint64(big.size() + 1));
            QVERIFY(i == 0 || bytes[i].first >= bytes[i - 1].first);
        }
        QCOMPARE(bytes.last().first, qint64(big.size() + 1));
        for (const QString &name : names)
            QVERIFY(name == "small.txt" || name == "big.bin");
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
        PassFixture fixture{server, list, install.path(), "/files", {}, {}};
        setup(fixture);
        const auto before = treeSnapshot(install.path());

        const Pass pass = runPass(list, server.url("/files"), install.path());
        QVERIFY(pass.failed());
        QVERIFY(progressCounts(pass, list));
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
        QVERIFY(progressCounts(pass, list));
        // The pass ends as it reaches the refused entry: the file before it is abandoned too.
        QCOMPARE(server.requestCount(), size_t(0));
        QCOMPARE(treeSnapshot(root.path()), before);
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

private:
    CurlGlobal m_curl;
};

QTEST_GUILESS_MAIN(WorkerTest)
#include "tst_worker.moc"
