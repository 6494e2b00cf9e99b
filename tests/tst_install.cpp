#include "PassRunner.h"
#include "TestFiles.h"
#include "TestServer.h"

#include "update/base/Installation.h"
#include "update/check/UpdateChecker.h"
#include "update/manifest/Manifest.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <optional>
#include <sys/stat.h>

namespace {

// A release of ten files over an installation of seven: three new files, two of them in
// directories that the pass has to make.
struct Release {
    QMap<QString, QByteArray> oldFiles, newFiles;
    UpdateList entries;

    Release()
    {
        const QStringList kept{"app",      "readme",     "lib/a.so",  "lib/b.so",
                               "lib/c.so", "data/x.txt", "data/y.txt"};
        const QStringList added{"lib/d.so", "fresh/new.bin", "fresh/deep/new.bin"};
        for (const QString &path : kept + added) {
            newFiles[path] = "new " + path.toUtf8() + QByteArray(2000, 'n');
            entries.append(UpdateEntry(path, md5Of(newFiles[path])));
        }
        for (const QString &path : kept)
            oldFiles[path] = "old " + path.toUtf8();
    }

    void serve(TestServer &server) const
    {
        for (auto it = newFiles.cbegin(); it != newFiles.cend(); ++it)
            server.serve("/f/" + it.key().toStdString(), it.value());
    }

    void writeOld(const QString &root) const
    {
        for (auto it = oldFiles.cbegin(); it != oldFiles.cend(); ++it)
            writeFile(root + '/' + it.key(), it.value());
    }
};

// A rename that succeeded, as strace -y shows it: by paths (the journal's, rename) or by folder
// descriptors (the moves, renameat). Both sides as paths.
struct Renamed {
    QString from, to;
};

std::optional<Renamed> renamedIn(const QString &line)
{
    static const QRegularExpression byPath("^\\d+ +rename\\(\"([^\"]*)\", \"([^\"]*)\"\\) = 0");
    static const QRegularExpression byFolder(
        "^\\d+ +renameat\\(\\d+<([^>]*)>, \"([^\"]*)\", \\d+<([^>]*)>, \"([^\"]*)\"\\) = 0");
    if (const auto m = byPath.match(line); m.hasMatch())
        return Renamed{m.captured(1), m.captured(2)};
    if (const auto m = byFolder.match(line); m.hasMatch())
        return Renamed{m.captured(1) + '/' + m.captured(2), m.captured(3) + '/' + m.captured(4)};
    return std::nullopt;
}

// A link table row: what stands in the installation (and outside it) before the check and the
// pass. Returns the installation directory to use.
using LinkSetup = std::function<QString(const QString &install, const QString &outside)>;

void makeLink(const QString &target, const QString &link)
{
    QVERIFY(QFile::link(target, link));
}

} // namespace

Q_DECLARE_METATYPE(LinkSetup)

// The commit against kills, failing flushes and failing restores, with the real worker and one
// more start after each: the installation is wholly the old release or wholly the new one, with
// no staged file, backup or journal left.
class InstallTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_release.serve(m_server);
        // The release also lists the updater's own names, served with bytes that are JSON a
        // journal could hold: what the check hands the pass (and every kill below) is without
        // them.
        UpdateList listed = m_release.entries;
        const QByteArray planted = R"({"version":1,"stage":"rolling back","dirs":["."],)"
                                   R"("created":["../x"],"kept":[],"moves":[]})";
        for (const QString own : {".upd-journal", "./.upd-journal", "x/../.upd-journal",
                                  ".upd-journal.new", "lib/.upd-AAAAAA.part"}) {
            m_server.serve("/f/" + own.toStdString(), planted);
            listed.append(UpdateEntry(own, md5Of(planted)));
        }
        UpdateList checked;
        for (const PlannedFile &file : staleFiles(readManifest(manifestXml(listed), m_work.path()),
                                                  Installation(m_work.path()))
                                           .files)
            checked.append(UpdateEntry(file.entry.path, file.entry.md5));
        QCOMPARE(checked.size(), m_release.entries.size());
        m_list = writePassList(m_work.path(), checked);
        QTemporaryDir install;
        m_release.writeOld(install.path());
        m_oldTree = treeSnapshot(install.path());
        QCOMPARE(runChildPass(m_server.url("/f"), install.path(), m_list).exitCode, 0);
        m_newTree = treeSnapshot(install.path());
    }

    void everyStepEndedOrFailing_data()
    {
        QTest::addColumn<QString>("calls");
        QTest::addColumn<QString>("inject");
        QTest::addColumn<bool>("bothOutcomes"); // some steps leave the old release, some the new
        const QString kill = "signal=KILL", eio = "error=EIO";
        QTest::newRow("killed at a rename") << "rename,renameat,renameat2" << kill << true;
        QTest::newRow("killed at a link")
            << "link,linkat" << kill << false; // all inside the commit
        QTest::newRow("killed at an unlink") << "unlink,unlinkat" << kill << false;
        QTest::newRow("killed at a flush") << "fsync,fdatasync" << kill << true;
        QTest::newRow("a flush fails") << "fsync,fdatasync" << eio << true;
        QTest::newRow("a removal fails") << "unlink,unlinkat"
                                         << "error=EACCES" << false;
        // Each read of the pass's files, the journal's and the list's own.
        QTest::newRow("a read fails") << "read,pread64" << eio << false;
    }

    // strace stops the thread on entry to its n-th call of the class and, for a kill, ends the
    // process before the call runs; a failed flush reports EIO instead.
    void everyStepEndedOrFailing()
    {
        QFETCH(QString, calls);
        QFETCH(QString, inject);
        QFETCH(bool, bothOutcomes);
        const QString trace = m_work.filePath("trace");
        {
            QTemporaryDir install;
            m_release.writeOld(install.path());
            QCOMPARE(tracedChildPass({"-f", "-o", trace, "-e", "trace=" + calls},
                                     m_server.url("/f"), install.path(), m_list)
                         .exitCode,
                     0);
        }
        const int steps = callsPerThread(trace, calls);
        QVERIFY(steps > 0);
        int oldOutcomes = 0, newOutcomes = 0;
        for (int n = 1; n <= steps; ++n) {
            const QString at = QStringLiteral("%1, call %2").arg(calls).arg(n);
            QTemporaryDir install;
            m_release.writeOld(install.path());
            const ProgramRun pass =
                tracedChildPass(straceOptions(calls, inject + QStringLiteral(":when=%1").arg(n)),
                                m_server.url("/f"), install.path(), m_list);
            // A pass that reports success has installed everything, then and there, and says
            // what it could not clear away.
            if (pass.exitCode == 0) {
                QMap<QString, QString> installed = treeSnapshot(install.path());
                if (installed != m_newTree) {
                    QVERIFY2(pass.err.contains(" stays: "), qPrintable(at + ": " + pass.err));
                    // What stays is the updater's own: staged files, and the journal naming them.
                    for (auto it = installed.begin(); it != installed.end();)
                        it = QFileInfo(it.key()).fileName().startsWith(".upd-")
                                 ? installed.erase(it)
                                 : std::next(it);
                }
                QVERIFY2(installed == m_newTree, qPrintable(at));
            }
            QCOMPARE(recoverInstallationOf(install.path()).exitCode, 0);
            const auto tree = treeSnapshot(install.path());
            QVERIFY2(tree == m_oldTree || tree == m_newTree, qPrintable("mixed after " + at));
            QVERIFY2(stagedFilesBelow(install.path()).isEmpty(),
                     qPrintable("leftovers after " + at));
            oldOutcomes += tree == m_oldTree;
            newOutcomes += tree == m_newTree;
        }
        qInfo("%d steps: %d left the old release, %d the new", steps, oldOutcomes, newOutcomes);
        if (bothOutcomes)
            QVERIFY(oldOutcomes > 0 && newOutcomes > 0);
    }

    // Nothing is relied on before it is on the device: each staged file's data before the journal
    // lists its move, the journal and its directory before the first move, each directory after
    // its last move.
    void flushesComeBeforeTheyAreReliedOn()
    {
        QTemporaryDir install;
        m_release.writeOld(install.path());
        const QString trace = m_work.filePath("flush-trace");
        QCOMPARE(tracedChildPass(
                     {"-f", "-y", "-o", trace, "-e", "trace=rename,renameat,fsync,fdatasync"},
                     m_server.url("/f"), install.path(), m_list)
                     .exitCode,
                 0);
        const QRegularExpression flush("^\\d+ +f(data)?sync\\(\\d+<([^>]*)>\\) = 0");
        // A flush on one thread while another makes a call is split in two lines by strace: it
        // counts once it has returned.
        const QRegularExpression flushBegins("^(\\d+) +f(data)?sync\\(\\d+<([^>]*)> <unfinished");
        const QRegularExpression flushEnds("^(\\d+) +<\\.\\.\\. f(data)?sync resumed>\\) += 0");
        QHash<QString, QString> flushing; // thread -> the file its flush is on
        const QString root = install.path();
        QSet<QString> flushed, flushedWhenCommitted, unflushedDirs;
        int journalRenames = 0, moves = 0;
        for (const QByteArray &text : readFile(trace).split('\n')) {
            const QString line = QString::fromUtf8(text);
            if (const auto m = flush.match(line); m.hasMatch()) {
                flushed.insert(m.captured(2));
                unflushedDirs.remove(m.captured(2));
                continue;
            }
            if (const auto m = flushBegins.match(line); m.hasMatch()) {
                flushing.insert(m.captured(1), m.captured(3));
                continue;
            }
            if (const auto m = flushEnds.match(line); m.hasMatch()) {
                const QString path = flushing.take(m.captured(1));
                flushed.insert(path);
                unflushedDirs.remove(path);
                continue;
            }
            const std::optional<Renamed> renamed = renamedIn(line);
            if (!renamed || !renamed->to.startsWith(root + '/'))
                continue;
            const QString from = renamed->from, to = renamed->to;
            QVERIFY2(flushed.contains(from), qPrintable(from + " was moved unflushed"));
            if (to == root + "/.upd-journal") {
                flushedWhenCommitted = flushed;
            } else {
                QVERIFY2(flushedWhenCommitted.contains(from),
                         qPrintable(from + " was flushed after the journal listed it"));
                QVERIFY2(moves > 0 || !unflushedDirs.contains(root),
                         "moved before the journal's directory was flushed");
                ++moves;
            }
            journalRenames += to == root + "/.upd-journal";
            unflushedDirs.insert(QFileInfo(to).path());
        }
        QCOMPARE(journalRenames, 2); // staging, then the list of moves
        QCOMPARE(moves, m_release.newFiles.size());
        QVERIFY2(unflushedDirs.isEmpty(),
                 qPrintable(QStringList(unflushedDirs.values()).join(' ')));
    }

    // A move fails (a directory stands at the last target), and then every rename that would put
    // an old file back fails too: the pass reports failure and keeps each old file's bytes and
    // the journal; the next start puts the old release back.
    void failedRestoreKeepsEveryOldFile()
    {
        const QString blocked = "lib/d.so";
        const QString trace = m_work.filePath("restore-trace");
        const auto prepare = [&](QTemporaryDir &install) {
            m_release.writeOld(install.path());
            QDir().mkpath(install.filePath(blocked + "/inside"));
        };
        {
            QTemporaryDir install;
            prepare(install);
            QCOMPARE(tracedChildPass({"-f", "-y", "-o", trace, "-e", "trace=renameat"},
                                     m_server.url("/f"), install.path(), m_list)
                         .exitCode,
                     1);
        }
        // The moves, the restores and the journal's turns all go by folder (renameat) and are
        // counted together. The first restoring move is the first whose target an earlier move
        // filled; the journal is renamed into place more than once, by no move.
        QSet<QString> filled;
        int n = 0, firstRestore = 0;
        for (const QByteArray &text : readFile(trace).split('\n')) {
            const std::optional<Renamed> renamed = renamedIn(QString::fromUtf8(text));
            if (!renamed)
                continue;
            ++n;
            if (renamed->to.endsWith("/.upd-journal"))
                continue;
            if (filled.contains(renamed->to)) {
                firstRestore = n;
                break;
            }
            filled.insert(renamed->to);
        }
        QVERIFY(firstRestore > 0);

        QTemporaryDir install;
        prepare(install);
        const auto before = treeSnapshot(install.path());
        const ProgramRun pass = tracedChildPass(
            straceOptions("renameat", QStringLiteral("error=EACCES:when=%1+").arg(firstRestore)),
            m_server.url("/f"), install.path(), m_list);
        QCOMPARE(pass.exitCode, 3); // interrupted: the journal waits for the next start
        QVERIFY(QFileInfo::exists(install.filePath(".upd-journal")));
        for (auto it = m_release.oldFiles.cbegin(); it != m_release.oldFiles.cend(); ++it) {
            bool kept = readFile(install.filePath(it.key())) == it.value();
            const QDir dir = QFileInfo(install.filePath(it.key())).dir();
            for (const QString &name : dir.entryList({".upd-*.part"}, QDir::Files | QDir::Hidden))
                kept |= readFile(dir.filePath(name)) == it.value();
            QVERIFY2(kept, qPrintable(it.key() + " lost its old bytes"));
        }
        // Still refused: the next start finds nothing to do but what the journal says.
        QCOMPARE(recoverInstallationOf(install.path()).exitCode, 0);
        QCOMPARE(treeSnapshot(install.path()), before);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    // The updater itself finishes an interrupted commit before its check, which then finds
    // nothing to do; a journal it cannot read stops it before it changes anything.
    void theUpdaterRecoversBeforeItsCheck()
    {
        m_server.serve("/update.xml", manifestXml(m_release.entries));
        const QStringList arguments{"WebXmlPath:" + m_server.url("/update.xml"),
                                    "WebPath:" + m_server.url("/f"), "ReStart:nohost"};
        QTemporaryDir install;
        m_release.writeOld(install.path());
        tracedChildPass(straceOptions("renameat", "signal=KILL:when=5"), m_server.url("/f"),
                        install.path(), m_list);
        QVERIFY(!stagedFilesBelow(install.path()).isEmpty());

        const ProgramRun updater =
            runProgram(updaterBinary(), arguments + QStringList{"OutPath:" + install.path()});
        QCOMPARE(updater.exitCode, 0);
        QCOMPARE(treeSnapshot(install.path()), m_newTree);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());

        writeFile(install.filePath(".upd-journal"), "{\"version\": 99}");
        const auto before = treeSnapshot(install.path());
        const ProgramRun refused =
            runProgram(updaterBinary(), arguments + QStringList{"OutPath:" + install.path()});
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains("updater: the journal "), refused.err.constData());
        QCOMPARE(treeSnapshot(install.path()), before);
    }

    // A journal is the only record of where old files are, and whoever can write the
    // installation can write one: every path in it is checked before anything acts, and a journal
    // that breaks a rule is refused whole and kept. OUT is the outside folder, relative to the
    // installation.
    void journalsThatBreakARuleAreRefused_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("lists"); // the fields after "stage"
        const QString move = R"(,"dirs":["."],"created":[],"kept":[],"moves":[%1])";
        const auto moves = [&](const QString &staged, const QString &target,
                               const QString &backup) {
            return move.arg(QStringLiteral(R"({"staged":"%1","target":"%2","backup":"%3"})")
                                .arg(staged, target, backup));
        };
        const QString staged = ".upd-AAAAAA.part", backup = ".upd-BBBBBB.part";
        // clang-format off
        QTest::newRow("a target outside") << "rolling back" << moves(staged, "OUT/victim.txt", "");
        QTest::newRow("a backup outside") << "rolling back" << moves(staged, "app", "OUT/secret.txt");
        QTest::newRow("a staged file outside") << "committing" << moves("OUT/.upd-CCCCCC.part", "OUT/victim.txt", "");
        QTest::newRow("an absolute target") << "rolling back" << moves(staged, "ABS/victim.txt", "");
        QTest::newRow("a target through backslashes") << "rolling back" << moves(staged, "OUT\\\\victim.txt", "");
        QTest::newRow("created outside") << "staging" << R"(,"dirs":["."],"created":["OUT/emptydir"],"kept":[],"moves":[])";
        QTest::newRow("dirs outside") << "staging" << R"(,"dirs":["OUT"],"created":[],"kept":[],"moves":[])";
        QTest::newRow("kept outside") << "staging" << R"(,"dirs":["."],"created":[],"kept":["OUT/.upd-DDDDDD.part"],"moves":[])";
        QTest::newRow("a staged name that is not reserved") << "committing" << moves("notes.txt", "app", backup);
        QTest::newRow("a backup name that is not reserved") << "rolling back" << moves(staged, "app", "notes.txt");
        QTest::newRow("a staged file in another folder") << "committing" << moves("sub/" + staged, "app", "");
        QTest::newRow("the journal as a target") << "committing" << moves(staged, ".upd-journal", "");
        QTest::newRow("a dot segment") << "committing" << moves(staged, "./app", "");
        QTest::newRow("an empty field") << "staging" << R"(,"dirs":["."],"created":[""],"kept":[],"moves":[])";
        QTest::newRow("an empty target") << "committing" << moves(staged, "", "");
        // clang-format on
    }

    void journalsThatBreakARuleAreRefused()
    {
        QFETCH(QString, stage);
        QFETCH(QString, lists);
        QTemporaryDir root;
        const QString install = root.filePath("install"), outside = root.filePath("outside");
        writeFile(install + "/app", "installed");
        writeFile(install + "/notes.txt", "a file of the installation");
        writeFile(install + "/" + ".upd-AAAAAA.part", "staged");
        writeFile(install + "/sub/.upd-AAAAAA.part", "staged elsewhere");
        writeFile(outside + "/victim.txt", "outside");
        writeFile(outside + "/secret.txt", "secret");
        writeFile(outside + "/.upd-CCCCCC.part", "outside, of the pattern");
        writeFile(outside + "/.upd-DDDDDD.part", "outside, of the pattern");
        QVERIFY(QDir().mkpath(outside + "/emptydir"));
        QString text = QStringLiteral(R"({"version":1,"stage":"%1")").arg(stage) + lists + "}";
        text.replace("OUT", "../outside").replace("ABS", outside);
        writeFile(install + "/.upd-journal", text.toUtf8());
        const auto installBefore = treeSnapshot(install), outsideBefore = treeSnapshot(outside);

        QCOMPARE(recoverInstallationOf(install).exitCode, 1);
        const ProgramRun updater =
            runProgram(updaterBinary(),
                       {"WebXmlPath:" + m_server.url("/none.xml"), "WebPath:" + m_server.url("/f"),
                        "OutPath:" + install, "ReStart:nohost"});
        QCOMPARE(updater.exitCode, 1);
        QVERIFY2(updater.err.contains(
                     QFile::encodeName("updater: the journal " + install + "/.upd-journal")),
                 updater.err.constData());
        QCOMPARE(treeSnapshot(outside), outsideBefore);
        QCOMPARE(treeSnapshot(install), installBefore);
    }

    // A journal that is no regular file is not read: a FIFO there would hold every start of the
    // updater (and the installation's lock with it), a link to /dev/zero would be read without
    // end. The updater refuses it at once, as a journal it cannot read.
    void aJournalThatIsNoRegularFileIsNotRead_data()
    {
        QTest::addColumn<bool>("fifo"); // else a link to /dev/zero
        QTest::newRow("a FIFO") << true;
        QTest::newRow("a link to /dev/zero") << false;
    }

    void aJournalThatIsNoRegularFileIsNotRead()
    {
        QFETCH(bool, fifo);
        QTemporaryDir install;
        writeFile(install.filePath("app"), "installed");
        const QByteArray journal = QFile::encodeName(install.filePath(".upd-journal"));
        if (fifo)
            QCOMPARE(::mkfifo(journal.constData(), 0644), 0);
        else
            QVERIFY(QFile::link("/dev/zero", install.filePath(".upd-journal")));
        ProgramOptions options;
        options.timeoutMs = 20000;
        const ProgramRun updater =
            runProgram(updaterBinary(),
                       {"WebXmlPath:" + m_server.url("/none.xml"), "WebPath:" + m_server.url("/f"),
                        "OutPath:" + install.path(), "ReStart:nohost"},
                       options);
        QCOMPARE(updater.exitCode, 1);
        QVERIFY2(updater.err.contains("updater: the journal " + journal), updater.err.constData());
        QCOMPARE(readFile(install.filePath("app")), QByteArray("installed"));
    }

    // A journal that follows every rule, but a folder on its way became a link out of the
    // installation since it was written: the replay acts in the folders it opened by identity,
    // so nothing outside is moved or removed, and the journal stays for a person to look at.
    void aLinkOnTheWayIsNotFollowedByTheReplay_data()
    {
        QTest::addColumn<QString>("stage");
        QTest::addColumn<QString>("backup");
        QTest::newRow("carried forward") << "committing"
                                         << ".upd-BBBBBB.part";
        QTest::newRow("carried back") << "rolling back"
                                      << "";
    }

    void aLinkOnTheWayIsNotFollowedByTheReplay()
    {
        QFETCH(QString, stage);
        QFETCH(QString, backup);
        QTemporaryDir install, outside;
        writeFile(outside.filePath("victim.txt"), "outside");
        writeFile(outside.filePath(".upd-AAAAAA.part"), "outside, of the pattern");
        makeLink(outside.path(), install.filePath("sub"));
        writeFile(install.filePath(".upd-journal"),
                  QStringLiteral(R"({"version":1,"stage":"%1","dirs":["sub"],"created":[],)"
                                 R"("kept":[],"moves":[{"staged":"sub/.upd-AAAAAA.part",)"
                                 R"("target":"sub/victim.txt","backup":"%2"}]})")
                      .arg(stage, backup.isEmpty() ? backup : "sub/" + backup)
                      .toUtf8());
        const auto outsideBefore = treeSnapshot(outside.path());
        QCOMPARE(recoverInstallationOf(install.path()).exitCode, 1);
        QCOMPARE(treeSnapshot(outside.path()), outsideBefore);
        QVERIFY(QFileInfo::exists(install.filePath(".upd-journal")));
    }

    // A release can ship a new updater, so a crash may leave the journal of the one before to
    // this one: written the way it wrote them, it is carried forward.
    void aJournalOfTheReleaseBeforeIsCarriedForward()
    {
        QTemporaryDir install;
        writeFile(install.filePath("app"), "old app");
        writeFile(install.filePath(".upd-AAAAAA.part"), "new app");
        writeFile(install.filePath("lib/.upd-CCCCCC.part"), "new library");
        writeFile(install.filePath(".upd-journal.new"), "a replacement it left half-written");
        writeFile(install.filePath(".upd-journal"),
                  R"({"version":1,"stage":"committing","dirs":[".","lib"],"created":["lib"],)"
                  R"("kept":[],"moves":[{"staged":".upd-AAAAAA.part","target":"app",)"
                  R"("backup":".upd-BBBBBB.part"},{"staged":"lib/.upd-CCCCCC.part",)"
                  R"("target":"lib/a.so","backup":""}]})");
        QCOMPARE(recoverInstallationOf(install.path()).exitCode, 0);
        QCOMPARE(readFile(install.filePath("app")), QByteArray("new app"));
        QCOMPARE(readFile(install.filePath("lib/a.so")), QByteArray("new library"));
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    // A link planted where earlier updaters wrote the journal's replacement is never written
    // through, and goes with the journal; whatever it names outside stays as it was.
    void aLinkAtTheOldReplacementNameIsNotFollowed_data()
    {
        QTest::addColumn<bool>("toAFile");
        QTest::newRow("a link to nothing") << false;
        QTest::newRow("a link to a file") << true;
    }

    void aLinkAtTheOldReplacementNameIsNotFollowed()
    {
        QFETCH(bool, toAFile);
        QTemporaryDir install, outside;
        m_release.writeOld(install.path());
        if (toAFile)
            writeFile(outside.filePath("existing.txt"), "outside");
        makeLink(outside.filePath(toAFile ? "existing.txt" : "made.txt"),
                 install.filePath(".upd-journal.new"));
        const auto outsideBefore = treeSnapshot(outside.path());
        QCOMPARE(runChildPass(m_server.url("/f"), install.path(), m_list).exitCode, 0);
        QCOMPARE(treeSnapshot(outside.path()), outsideBefore);
        QCOMPARE(treeSnapshot(install.path()), m_newTree);
    }

    void linksAndOddFiles_data()
    {
        QTest::addColumn<LinkSetup>("setup");
        QTest::addColumn<QString>("path");    // the one entry, served with the bytes "new"
        QTest::addColumn<bool>("checked");    // the check looks at it (and finds it stale)
        QTest::addColumn<QString>("landsAt"); // where the pass puts it, relative to the setup's
                                              // installation; empty: the pass refuses it
        QTest::newRow("a directory link out")
            << LinkSetup([](const QString &install, const QString &outside) {
                   makeLink(outside, install + "/link");
                   // Of the pattern the pass sweeps as leftovers, but not the installation's.
                   writeFile(outside + "/.upd-ZZZZZZ.part", "outside");
                   return install;
               })
            << "link/evil.txt" << false << QString();
        QTest::newRow("a '..' behind a link")
            << LinkSetup([](const QString &install, const QString &outside) {
                   QDir().mkpath(outside + "/a/b");
                   makeLink(outside + "/a/b", install + "/data");
                   return install;
               })
            << "data/../x.txt" << false << QString();
        QTest::newRow("a link to nowhere on the way")
            << LinkSetup([](const QString &install, const QString &outside) {
                   makeLink(outside + "/nothing", install + "/gone");
                   return install;
               })
            << "gone/f.txt" << false << QString();
        // The link resolves inside, to the installation itself, but ".." after it is its parent.
        QTest::newRow("a '..' after a link that stays inside")
            << LinkSetup([](const QString &, const QString &outside) {
                   QDir().mkpath(outside + "/inst");
                   makeLink(outside + "/inst", outside + "/inst/self");
                   return outside + "/inst";
               })
            << "self/../x.txt" << false << QString();
        // The link names a file with the very bytes listed: still no file of the release.
        QTest::newRow("a link at the listed path")
            << LinkSetup([](const QString &install, const QString &outside) {
                   writeFile(outside + "/target.txt", "new");
                   makeLink(outside + "/target.txt", install + "/file.txt");
                   return install;
               })
            << "file.txt" << true << "file.txt";
        QTest::newRow("a link that stays inside")
            << LinkSetup([](const QString &install, const QString &) {
                   QDir().mkpath(install + "/real");
                   makeLink(install + "/real", install + "/alias");
                   return install;
               })
            << "alias/f.txt" << true << "real/f.txt";
        QTest::newRow("an installation directory that is a link")
            << LinkSetup([](const QString &install, const QString &) {
                   QDir().mkpath(install + "/real");
                   makeLink(install + "/real", install + "/root");
                   return install + "/root";
               })
            << "sub/f.txt" << true << "sub/f.txt";
        QTest::newRow("a FIFO at the listed path")
            << LinkSetup([](const QString &install, const QString &) {
                   ::mkfifo(QFile::encodeName(install + "/pipe").constData(), 0644);
                   return install;
               })
            << "pipe" << true << "pipe";
    }

    // Nothing is written outside the installation, whatever links stand in it; a link or FIFO at
    // a listed path is replaced, never written through or opened.
    void linksAndOddFiles()
    {
        QFETCH(LinkSetup, setup);
        QFETCH(QString, path);
        QFETCH(bool, checked);
        QFETCH(QString, landsAt);
        QTemporaryDir install, outside, work;
        const QString outPath = setup(install.path(), outside.path());
        QMap<QString, QString> outsideBefore = treeSnapshot(outside.path());
        const auto outsideNow = [&] {
            QMap<QString, QString> tree = treeSnapshot(outside.path());
            for (const QString &path : tree.keys()) {
                if (path.startsWith("inst/"))
                    tree.remove(path); // an installation inside, as in one row
            }
            return tree;
        };
        outsideBefore = outsideNow();
        const UpdateList entries{{path, md5Of("new")}};

        const StaleFiles stale =
            staleFiles(readManifest(manifestXml(entries), outPath), Installation(outPath));
        QCOMPARE(stale.files.size(), checked ? 1 : 0);

        // The pass is handed the entry whatever the check said, as after a link swapped in since.
        TestServer server;
        server.serve("/f/" + path.toStdString(), std::string("new"));
        const ProgramRun pass =
            runChildPass(server.url("/f"), outPath, writePassList(work.path(), entries));
        QCOMPARE(pass.exitCode, landsAt.isEmpty() ? 1 : 0);
        QCOMPARE(outsideNow(), outsideBefore);
        if (!landsAt.isEmpty()) {
            const QFileInfo landed(outPath + '/' + landsAt);
            QVERIFY(landed.isFile() && !landed.isSymLink());
            QCOMPARE(readFile(landed.filePath()), QByteArray("new"));
        }
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    // The check says which entries it ignores, and why.
    void ignoredEntriesAreNamed()
    {
        QTemporaryDir install, outside;
        makeLink(outside.path(), install.filePath("link"));
        writeFile(install.filePath("ok.txt"), "ok");
        TestServer server;
        server.serve("/update.xml",
                     manifestXml({{"ok.txt", md5Of("ok")}, {"link/evil.txt", md5Of("evil")}}));
        const ProgramRun run =
            runProgram(updaterBinary(),
                       {"WebXmlPath:" + server.url("/update.xml"), "WebPath:" + server.url("/f"),
                        "OutPath:" + install.path(), "ReStart:nohost"});
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.contains("updater: link/evil.txt is ignored: a link on its way leads out"),
                 run.err.constData());
    }

private:
    Release m_release;
    TestServer m_server;
    QTemporaryDir m_work;
    QString m_list;
    QMap<QString, QString> m_oldTree, m_newTree;
};

QTEST_GUILESS_MAIN(InstallTest)
#include "tst_install.moc"
