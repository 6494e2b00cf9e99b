#include "PassFaults.h"
#include "PassRunner.h"
#include "TestFiles.h"
#include "TestServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A child whose files cannot grow past a limit, as on a full disk: writes fail with EFBIG.
void limitFileSize()
{
    signal(SIGXFSZ, SIG_IGN);
    const rlim_t size = 100000; // the 300 kB file cannot be written in full
    rlimit limit{size, size};
    setrlimit(RLIMIT_FSIZE, &limit);
}

} // namespace

// Hostile conditions for a download pass. In each, the pass fails and the installation is
// byte-for-byte what it was, with no staged file left.
class FaultTest : public QObject {
    Q_OBJECT

private slots:
    void faults_data()
    {
        QTest::addColumn<FaultSetup>("setup");
        QTest::addColumn<QStringList>("said"); // the cause on standard error
        const QString core = "lib/core.so";
        const std::string big(300000, 'n');
        QTest::newRow("404 page for one file")
            << errorStatus(core, 404)
            << QStringList{"lib/core.so failed: http://127.0.0.1:", "returned error: 404"};
        QTest::newRow("connection dropped mid-body, every time")
            << droppedEveryTime(core, big, 100000)
            << QStringList{"lib/core.so failed: http://127.0.0.1:", "bytes remaining",
                           "(attempt 5)"};
        QTest::newRow("redirect to a local file") << FaultSetup([=](PassFixture &f) {
            f.server.redirect(f.urlOf(core), "file:///etc/passwd");
        }) << QStringList{"lib/core.so failed: http://127.0.0.1:", "file"};
        QTest::newRow("file-size limit (disk full)")
            << FaultSetup([](PassFixture &f) { f.childSetup = limitFileSize; })
            << QStringList{"lib/core.so failed: ", "cannot be written: File too large"};
        QTest::newRow("directory standing at a target")
            << directoryAtTarget("z/last.bin")
            << QStringList{"installing the downloaded files into", "put back"};
        QTest::newRow("target under a regular file") << FaultSetup([](PassFixture &f) {
            f.entries.append(UpdateEntry("blocker/x", md5Of("x")));
            f.server.serve(f.urlOf("blocker/x"), std::string("x"));
        }) << QStringList{"blocker/x failed: cannot create a file beside", "blocker/x"};
        // Every attempt stalls right after the headers: four stalls and the pauses between them,
        // and the file fails; a transfer that moves has no limit at all. The runner's stall is 2 s,
        // the updater's own 30 s.
        QTest::newRow("nothing after the headers, every time") << FaultSetup([=](PassFixture &f) {
            TestServer::Reply reply;
            reply.mode = TestServer::Mode::StallAfter;
            reply.body = big;
            f.server.serve(f.urlOf(core), reply);
            f.runnerOptions = QStringList{"--stall-seconds", "2"};
        }) << QStringList{"lib/core.so failed: http://127.0.0.1:", "too slow", "(attempt 4)"};
    }

    void faults()
    {
        QFETCH(FaultSetup, setup);
        QFETCH(QStringList, said);
        QTemporaryDir install;
        writeFile(install.filePath("app"), "old app");
        writeFile(install.filePath("lib/core.so"), QByteArray(5000, 'o'));
        writeFile(install.filePath("blocker"), "a regular file");
        TestServer server;
        const QByteArray big(300000, 'n');
        UpdateList entries{
            {"app", md5Of("new app")}, {"lib/core.so", md5Of(big)}, {"z/last.bin", md5Of("last")}};
        server.serve("/f/app", std::string("new app"));
        server.serve("/f/lib/core.so", big);
        server.serve("/f/z/last.bin", std::string("last"));
        writeFile(install.filePath("z/keep"), "so the directory exists already");

        PassFixture fixture{server, entries, install.path(), "/f", {}, {}};
        setup(fixture);
        const auto before = treeSnapshot(install.path());
        QTemporaryDir work;
        const QString list = writePassList(work.path(), entries);

        const ProgramRun run = runChildPass(server.url("/f"), install.path(), list,
                                            fixture.childSetup, fixture.runnerOptions);
        QCOMPARE(run.exitCode, 1);
        for (const QString &part : said)
            QVERIFY2(run.err.contains("updater: ") && run.err.contains(part.toUtf8()),
                     run.err.constData());
        QCOMPARE(treeSnapshot(install.path()), before);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    // A system call of the pass's own thread that fails, injected into the real runner: the
    // journal's writes, a move, the flush that makes the moves last. Until the moves are flushed
    // the pass puts everything back and leaves nothing; once they may not last, it leaves the
    // journal and calls itself interrupted (so no host is started), and the next start finishes it.
    void failingSystemCalls_data()
    {
        QTest::addColumn<QString>("inject");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said");
        // clang-format off
        QTest::newRow("the journal's folder is not flushed") << "fsync:error=EIO:when=1" << 1 << "cannot write the journal";
        QTest::newRow("the turn to committing is not written") << "fdatasync:error=EIO:when=2" << 1 << "the files already replaced were put back";
        QTest::newRow("the turn to committing is not flushed") << "fsync:error=EIO:when=2" << 1 << "the files already replaced were put back";
        QTest::newRow("the first move fails") << "renameat:error=EIO:when=3" << 1 << "cannot be moved to a.bin";
        QTest::newRow("the second move fails") << "renameat:error=EIO:when=4" << 1 << "cannot be moved to b.bin";
        QTest::newRow("the moves are not flushed") << "fsync:error=EIO:when=3" << 3 << "the next start of the updater finishes or undoes it";
        // clang-format on
    }

    void failingSystemCalls()
    {
        QFETCH(QString, inject);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        QTemporaryDir install, work;
        writeFile(install.filePath("a.bin"), "old a");
        TestServer server;
        server.serve("/f/a.bin", std::string("new a"));
        server.serve("/f/b.bin", std::string("new b"));
        const QString list =
            writePassList(work.path(), {{"a.bin", md5Of("new a")}, {"b.bin", md5Of("new b")}});
        const auto before = treeSnapshot(install.path());

        const ProgramRun run = tracedChildPass({"-f", "-o", "/dev/null", "-e", "inject=" + inject},
                                               server.url("/f"), install.path(), list);
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.err.contains(said.toUtf8()), run.err.constData());
        if (exitCode == 1) {
            QCOMPARE(treeSnapshot(install.path()), before);
            QCOMPARE(stagedFilesBelow(install.path()), QStringList());
            return;
        }
        QVERIFY(QFileInfo::exists(install.filePath(".upd-journal")));
        QCOMPARE(recoverInstallationOf(install.path()).exitCode, 0);
        QCOMPARE(readFile(install.filePath("a.bin")), QByteArray("new a"));
        QCOMPARE(readFile(install.filePath("b.bin")), QByteArray("new b"));
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    // Where a second name for an old file is refused (a file system without hard links, or
    // protected_hardlinks for a file of another owner), the commit keeps a copy. Only link(2) is
    // refused: the copy itself may place its file with linkat(2).
    void refusedHardLinkFallsBackToACopy()
    {
        QTemporaryDir install, work;
        TestServer server;
        UpdateList entries;
        for (const QString &path : {QStringLiteral("a.bin"), QStringLiteral("d/b.bin")}) {
            writeFile(install.filePath(path), "old " + path.toUtf8());
            server.serve("/f/" + path.toStdString(), "new " + path.toStdString());
            entries.append(UpdateEntry(path, md5Of("new " + path.toUtf8())));
        }
        const QString list = writePassList(work.path(), entries);

        const ProgramRun run = tracedChildPass(
            {"-f", "-o", "/dev/null", "-e", "trace=link", "-e", "inject=link:error=EPERM"},
            server.url("/f"), install.path(), list);
        QCOMPARE(run.exitCode, 0);
        for (const auto &e : entries)
            QCOMPARE(readFile(install.filePath(e.path)), "new " + e.path.toUtf8());
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    // A staged name is always created afresh, never opened over a file someone placed there.
    void stagedFilesAreCreatedExclusively()
    {
        QTemporaryDir install, work;
        TestServer server;
        server.serve("/f/a.bin", std::string("a"));
        server.serve("/f/sub/b.bin", std::string("b"));
        const QString list =
            writePassList(work.path(), {{"a.bin", md5Of("a")}, {"sub/b.bin", md5Of("b")}});
        const QString trace = work.filePath("trace");

        const ProgramRun run = tracedChildPass({"-f", "-y", "-o", trace, "-e", "trace=openat"},
                                               server.url("/f"), install.path(), list);
        QCOMPARE(run.exitCode, 0);
        // The first open of each staged name is the one that creates it, never through a link,
        // and the bytes go through that descriptor: the name is never opened for writing again,
        // where a link swapped in meanwhile would carry them elsewhere.
        const QRegularExpression open(
            QStringLiteral("openat\\((?:AT_FDCWD(?:<[^>]*>)?|\\d+<([^>]*)>), "
                           "\"((?:[^\"]*/)?\\.upd-[^\"/]*\\.part)\", "
                           "([A-Z_|]*)"));
        QSet<QString> seen;
        for (const QByteArray &line : readFile(trace).split('\n')) {
            const QRegularExpressionMatch m = open.match(QString::fromUtf8(line));
            if (!m.hasMatch())
                continue;
            const QString name = m.captured(1) + '/' + m.captured(2);
            const QString flags = m.captured(3);
            const bool creates = flags.contains("O_CREAT") && flags.contains("O_EXCL");
            if (!seen.contains(name))
                QVERIFY2(creates, line.constData());
            else
                QVERIFY2(flags.startsWith("O_RDONLY"), line.constData());
            // A staged file of the pass, unlike the journal's replacement, is never opened
            // through a link at its name.
            if (m.captured(1).isEmpty() == false)
                QVERIFY2(flags.contains("O_NOFOLLOW"), line.constData());
            seen.insert(name);
        }
        // The two staged files, the journal's two versions and the check cache's new version, each
        // written under a fresh name.
        QCOMPARE(seen.size(), 5);
    }

    // The worker ended with SIGKILL at random moments: every file is entirely old or entirely new
    // (staged leftovers allowed), and the next pass removes the leftovers and converges.
    void killedAtRandomMoments()
    {
        const int files = 12;
        QTemporaryDir install;
        TestServer server;
        UpdateList entries;
        QMap<QString, QByteArray> oldBytes, newBytes;
        for (int i = 0; i < files; ++i) {
            const QString path = QStringLiteral("d%1/file%2.bin").arg(i % 3).arg(i);
            newBytes[path] = QByteArray(400000 + i, char('A' + i));
            if (i % 4 != 3) { // a few files are new to the installation
                oldBytes[path] = QByteArray(1000 + i, char('a' + i));
                writeFile(install.filePath(path), oldBytes[path]);
            }
            server.serve("/f/" + path.toStdString(), newBytes[path]);
            entries.append(UpdateEntry(path, md5Of(newBytes[path])));
        }
        QTemporaryDir work;
        const QString list = writePassList(work.path(), entries);

        // How long an undisturbed pass takes here, to spread the kills over it.
        QTemporaryDir probe;
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(runChildPass(server.url("/f"), probe.path(), list).exitCode, 0);
        const int passMs = int(clock.elapsed()) + 20;

        // Printed, so a torn file can be replayed: UPDATER_TEST_SEED=N reruns the same kills.
        const quint32 seed = qEnvironmentVariableIsSet("UPDATER_TEST_SEED")
                                 ? quint32(qEnvironmentVariableIntValue("UPDATER_TEST_SEED"))
                                 : QRandomGenerator::system()->generate();
        qInfo("kill moments drawn with UPDATER_TEST_SEED=%u", seed);
        QRandomGenerator random(seed);
        bool sawMixed = false;
        for (int round = 0; round < 25; ++round) {
            QProcess process;
            process.start(QStringLiteral(TEST_HELPER_DIR "/pass_runner"),
                          {server.url("/f"), install.path(), list});
            QVERIFY(process.waitForStarted());
            QTest::qSleep(1 + random.bounded(passMs)); // qSleep refuses 0
            // The pid stays valid (the child is not reaped while no events run); never 0, which
            // would signal the whole process group.
            const qint64 pid = process.processId();
            QVERIFY(pid > 0);
            ::kill(pid_t(pid), SIGKILL);
            process.waitForFinished();

            int fresh = 0;
            for (const auto &e : entries) {
                const QString local = install.filePath(e.path);
                const QByteArray now = readFile(local);
                const bool isNew = now == newBytes[e.path];
                const bool isOld =
                    oldBytes.contains(e.path) ? now == oldBytes[e.path] : !QFileInfo::exists(local);
                QVERIFY2(isNew || isOld,
                         qPrintable(e.path + " is torn in round " + QString::number(round)));
                fresh += isNew;
            }
            sawMixed |= fresh > 0 && fresh < files;
            // Put the old installation back for the next round (leftovers stay, on purpose).
            for (const auto &e : entries) {
                if (oldBytes.contains(e.path))
                    writeFile(install.filePath(e.path), oldBytes[e.path]);
                else
                    QFile::remove(install.filePath(e.path));
            }
        }
        qInfo("a kill landed inside the commit in at least one round: %s", sawMixed ? "yes" : "no");

        QCOMPARE(runChildPass(server.url("/f"), install.path(), list).exitCode, 0);
        for (const auto &e : entries)
            QCOMPARE(readFile(install.filePath(e.path)), newBytes[e.path]);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }
};

QTEST_GUILESS_MAIN(FaultTest)
#include "tst_faults.moc"
