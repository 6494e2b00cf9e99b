#include "PassRunner.h"
#include "Processes.h"
#include "TestFiles.h"
#include "TestServer.h"
#include "Wait.h"
#include "WorkerPass.h"

#include "update/check/UpdateChecker.h"
#include "update/install/FileUpdater.h"
#include "update/net/CurlGlobal.h"

#include <QDir>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <functional>
#include <unistd.h>

namespace {

// Two blocks of one MD5 and two SHA-256s (Wang and Yu's collision): a file with one of them
// matches a removal of the other by its MD5 alone.
const QByteArray collidingA = QByteArray::fromHex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f8955ad340609f4b30283e48883"
    "2571415a085125e8f7cdc99fd91dbdf280373c5bd8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd"
    "02396306d248cda0e99f33420f577ee8ce54b67080a80d1ec69821bcb6a8839396f9652b6ff72a70");
const QByteArray collidingB = QByteArray::fromHex(
    "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f8955ad340609f4b30283e48883"
    "25f1415a085125e8f7cdc99fd91dbd7280373c5bd8823e3156348f5bae6dacd436c919c6dd53e23487da03fd"
    "02396306d248cda0e99f33420f577ee8ce54b67080280d1ec69821bcb6a8839396f965ab6ff72a70");

// A <remove> element for bytes an earlier release published at path.
QByteArray removeXml(const QString &path, const QByteArray &bytes, bool withSha256 = true)
{
    // The path goes in as written, neither cleaned nor escaped, which lets a case hand the checker
    // spellings such as "lib//./x.so" or "../victim.txt". A path with a quote or an ampersand
    // would break the XML.
    QByteArray xml =
        "  <remove path=\"" + path.toUtf8() + "\" md5=\"" + md5Of(bytes).toUtf8() + "\"";
    if (withSha256)
        xml += " sha256=\"" + sha256Of(bytes).toUtf8() + "\"";
    return xml + "/>\n";
}

// The manifest of the listed files, with the removals before its end.
QByteArray manifestWith(const UpdateList &files, const QByteArray &removals)
{
    QByteArray xml = manifestXml(files);
    // Going in before the last closing tag, the removals follow the file entries inside the same
    // parent element.
    xml.insert(xml.lastIndexOf("</files>"), removals);
    return xml;
}

// One row: what the installation holds, what the release lists and takes back, and what is left.
struct Case {
    QMap<QString, QByteArray> installed;         // path -> bytes, before
    QMap<QString, QByteArray> listed;            // the release's files
    QByteArray removals;                         // its <remove> elements
    // Runs after the installed files are written and before the first snapshot, so what it makes
    // counts as part of the state to keep. It may be empty. It returns void, which QVERIFY needs
    // inside a lambda.
    std::function<void(const QString &)> adjust; // more to arrange in the installation
    QStringList gone;                            // paths that must not exist afterwards
    QStringList said;                            // lines the check or the pass prints
    // Served with bytes made up from the path, so a pass that did install one would change the
    // tree and fail the comparison.
    QStringList unlisted; // served and listed, but not expected to be installed
};

} // namespace

// Lets QTest carry a Case through addColumn and QFETCH. The macro specialises a Qt template and so
// has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Case)

// The installation becomes the release: what a release takes back goes, with the folders it
// leaves empty; nothing else, nothing outside, nothing the release lists or the updater keeps.
class RemovalTest : public QObject {
    Q_OBJECT

private slots:
    void theInstallationBecomesTheRelease_data()
    {
        QTest::addColumn<Case>("row");
        const QByteArray old = "plugin of release 1", app = "app 2";
        Case dropped;
        dropped.installed = {{"app", "app 1"},
                             {"plugins/old.so", old},
                             {"locale/de/strings.txt", "de"},
                             {"locale/fr/strings.txt", "fr"},
                             {"notes.txt", "no release listed this"}};
        dropped.listed = {{"app", app}, {"locale/fr/strings.txt", "fr"}};
        dropped.removals =
            removeXml("plugins/old.so", old) + removeXml("locale/de/strings.txt", "de");
        dropped.gone =
            QStringList{"plugins/old.so", "plugins", "locale/de/strings.txt", "locale/de"};
        QTest::newRow("dropped files and the folders they empty go; others stay") << dropped;

        Case changed;
        changed.installed = {{"app", app}, {"plugins/old.so", "changed by the person"}};
        changed.listed = {{"app", app}};
        changed.removals = removeXml("plugins/old.so", old);
        changed.said = QStringList{"plugins/old.so is kept: its bytes are not those an earlier "
                                   "release published there"};
        QTest::newRow("a dropped file the person changed stays") << changed;

        Case twoDigests;
        twoDigests.installed = {{"app", app}, {"lib/a.dll", "a, release 2"}};
        twoDigests.listed = {{"app", app}};
        twoDigests.removals =
            removeXml("lib/a.dll", "a, release 1") + removeXml("lib/a.dll", "a, release 2");
        twoDigests.gone = QStringList{"lib/a.dll", "lib"};
        QTest::newRow("one path dropped with two digests") << twoDigests;

        Case collided;
        collided.installed = {{"app", app}, {"lib/b.dll", collidingA}};
        collided.listed = {{"app", app}};
        collided.removals = removeXml("lib/b.dll", collidingB);
        collided.said = QStringList{"lib/b.dll is kept: its bytes are not those an earlier "
                                    "release published there"};
        QTest::newRow("the MD5 of a removal's bytes with another SHA-256 stays") << collided;

        Case spelled;
        spelled.installed = {{"app", app}, {"lib/x.so", "x"}};
        spelled.listed = {{"app", app}, {"lib/x.so", "x"}};
        spelled.removals = removeXml("lib//./x.so", "x");
        spelled.said = QStringList{"lib/x.so is not removed: it is a file the release lists"};
        QTest::newRow("a removal names a listed file another way") << spelled;

        Case linked;
        linked.installed = {{"app", app}, {"same.so", "same bytes"}};
        linked.listed = {{"app", app}, {"same.so", "same bytes"}};
        linked.removals = removeXml("alias.so", "same bytes");
        linked.adjust = [](const QString &install) {
            QVERIFY(::link(QFile::encodeName(install + "/same.so").constData(),
                           QFile::encodeName(install + "/alias.so").constData()) == 0);
        };
        linked.said = QStringList{"alias.so is not removed: it is a file the release lists"};
        QTest::newRow("a removal names a listed file by another link") << linked;

        Case host;
        host.installed = {{"app", app}, {"host", "the host's old bytes"}};
        host.listed = {{"app", app}};
        host.removals = removeXml("host", "the host's old bytes");
        host.said = QStringList{"host is not removed: it is the host or one of the updater's own"};
        QTest::newRow("the host is never removed") << host;

        Case empty;
        empty.installed = {{"app", app}, {"empty.txt", ""}};
        empty.listed = {{"app", app}};
        empty.removals = removeXml("empty.txt", "");
        empty.said = QStringList{"empty.txt is not removed: an empty file proves nothing"};
        QTest::newRow("an empty file is never removed") << empty;

        Case outside;
        outside.installed = {{"app", app}};
        outside.listed = {{"app", app}};
        outside.removals = removeXml("out/victim.txt", "victim") + removeXml(".upd-journal", "j") +
                           removeXml("../victim.txt", "victim");
        outside.adjust = [](const QString &install) {
            writeFile(install + "/../victim.txt", "victim");
            QDir().mkpath(install + "/../elsewhere");
            writeFile(install + "/../elsewhere/victim.txt", "victim");
            QVERIFY(QFile::link(install + "/../elsewhere", install + "/out"));
        };
        outside.said = QStringList{"out/victim.txt is not removed: a link on its way leads out"};
        QTest::newRow("nothing through a link, outside or reserved") << outside;

        Case toFolder;
        toFolder.installed = {{"app", "app 1"}, {"docs", "docs as one file"}};
        toFolder.listed = {{"app", app}, {"docs/en/index.html", "index"}};
        toFolder.removals = removeXml("docs", "docs as one file");
        QTest::newRow("a file becomes a folder") << toFolder;

        Case toFile;
        toFile.installed = {
            {"app", "app 1"}, {"docs/index.html", "index"}, {"docs/img/a.png", "a"}};
        toFile.listed = {{"app", app}, {"docs", "docs as one file"}};
        toFile.removals = removeXml("docs/index.html", "index") + removeXml("docs/img/a.png", "a");
        toFile.gone = QStringList{"docs/index.html", "docs/img/a.png", "docs/img"};
        QTest::newRow("a folder becomes a file") << toFile;

        // The person's file keeps the whole folder as it is: the release's file stays stale.
        Case kept = toFile;
        kept.installed.insert("docs/img/mine.png", "the person's");
        kept.listed.remove("docs");
        kept.unlisted = QStringList{"docs"};
        kept.gone.clear();
        kept.said = QStringList{"docs is not installed: a folder stands there that holds files "
                                "the release does not take back"};
        QTest::newRow("a folder holding the person's file does not become a file") << kept;
    }

    void theInstallationBecomesTheRelease()
    {
        QFETCH(Case, row);
        QTemporaryDir top;
        const QString install = top.filePath("install");
        QVERIFY(QDir().mkpath(install));
        for (auto it = row.installed.cbegin(); it != row.installed.cend(); ++it)
            writeFile(install + "/" + it.key(), it.value());
        if (row.adjust)
            row.adjust(install);
        TestServer server;
        UpdateList files;
        QMap<QString, QByteArray> served = row.listed;
        for (const QString &path : row.unlisted)
            served.insert(path, "the release's " + path.toUtf8());
        for (auto it = served.cbegin(); it != served.cend(); ++it) {
            server.serve("/f/" + it.key().toStdString(), it.value());
            files.append(UpdateEntry(it.key(), md5Of(it.value())));
        }
        server.serve("/update.xml", manifestWith(files, row.removals));
        // Taken after adjust, so the links and folders it made belong to what has to survive.
        const auto outsideBefore = treeSnapshot(top.path());

        const ProgramRun run =
            checkAndPass(server.url("/update.xml"), server.url("/f"), install, "host");
        QCOMPARE(run.exitCode, 0);
        for (const QString &line : row.said)
            QVERIFY2(run.err.contains(line.toUtf8()), run.err.constData());
        for (auto it = row.listed.cbegin(); it != row.listed.cend(); ++it)
            QCOMPARE(readFile(install + "/" + it.key()), it.value());
        for (const QString &path : row.gone)
            QVERIFY2(!QFileInfo::exists(install + "/" + path), qPrintable(path));
        // Everything else stands as it was; nothing of the updater's is left.
        const auto whole = treeSnapshot(top.path());
        auto after = whole;
        auto before = outsideBefore;
        // A listed file's folders are the release's: one may have been a file before.
        for (const QString &path : row.listed.keys()) {
            // For docs/en/index.html this strips install/docs/en/index.html, install/docs/en and
            // install/docs from both maps; QFileInfo("docs").path() is ".", which ends the loop.
            // The bytes were compared above, and a path that changed from file to folder would
            // otherwise differ.
            for (QString p = path; !p.isEmpty() && p != "."; p = QFileInfo(p).path())
                before.remove("install/" + p), after.remove("install/" + p);
        }
        // Dropped from the old side alone: a path that should be gone but is still there then
        // shows up as an extra key in after.
        for (const QString &path : row.gone)
            before.remove("install/" + path);
        QCOMPARE(after.keys(), before.keys());
        QCOMPARE(after, before);
        QCOMPARE(stagedFilesBelow(install), QStringList());
        QVERIFY(!QFileInfo::exists(install + "/.upd-journal"));
        // And the next check finds nothing to do.
        QCOMPARE(
            checkAndPass(server.url("/update.xml"), server.url("/f"), install, "host").exitCode, 0);
        QCOMPARE(treeSnapshot(top.path()), whole);
    }

    // A pass with removals ended at any step, or failing a flush, is finished by the next start:
    // wholly the old release or wholly the new, removals and emptied folders included, and a file
    // that becomes a folder or a folder that becomes a file; its journal is of the format that
    // knows removals, and a pass without them writes the one earlier updaters read.
    void everyStepOfARemovalEndedOrFailing_data()
    {
        QTest::addColumn<QString>("calls");
        QTest::addColumn<QString>("inject");
        // An index into the releases below and into trees in the test body; the two lists have to
        // keep the same order.
        QTest::addColumn<int>("release");
        const QString kill = "signal=KILL", eio = "error=EIO";
        const QStringList releases{"drops a plugin folder", "turns a file into a folder",
                                   "turns a folder into a file"};
        for (int release = 0; release < releases.size(); ++release) {
            const auto row = [&](const char *what) -> QTestData & {
                return QTest::newRow(qPrintable(releases[release] + ", " + what));
            };
            // The list of calls has three uses in the test: strace's trace filter, the injection,
            // and the count of steps. The names stand together because one operation can reach the
            // kernel through any of them.
            row("killed at a rename") << "rename,renameat,renameat2" << kill << release;
            row("killed at an unlink or rmdir") << "unlink,unlinkat,rmdir" << kill << release;
            row("killed at a flush") << "fsync,fdatasync" << kill << release;
            row("a flush fails") << "fsync,fdatasync" << eio << release;
            row("a rename fails") << "rename,renameat,renameat2" << eio << release;
        }
    }

    void everyStepOfARemovalEndedOrFailing()
    {
        QFETCH(QString, calls);
        QFETCH(QString, inject);
        QFETCH(int, release);
        const QByteArray plugin = "plugin 1", app1 = "app 1", app2 = "app 2", docs = "docs 1";
        // The old installation, the new release's files besides the app, and its removals.
        const std::vector<std::pair<QMap<QString, QByteArray>, QMap<QString, QByteArray>>> trees{
            {{{"plugins/old/a.so", plugin}, {"plugins/old/b.so", plugin + "b"}}, {}},
            {{{"docs", docs}}, {{"docs/en/index.html", "index"}}},
            {{{"docs/index.html", "index"}, {"docs/img/a.png", "a"}},
             {{"docs", docs}, {"version.txt", "2"}}},
        };
        const auto &[old, added] = trees.at(size_t(release));
        TestServer server;
        UpdateList files{UpdateEntry("app", md5Of(app2))};
        server.serve("/f/app", app2);
        for (auto it = added.cbegin(); it != added.cend(); ++it) {
            server.serve("/f/" + it.key().toStdString(), it.value());
            files.append(UpdateEntry(it.key(), md5Of(it.value())));
        }
        QByteArray removals;
        for (auto it = old.cbegin(); it != old.cend(); ++it)
            removals += removeXml(it.key(), it.value());
        server.serve("/update.xml", manifestWith(files, removals));
        const auto writeOld = [&](const QString &install) {
            writeFile(install + "/app", app1);
            for (auto it = old.cbegin(); it != old.cend(); ++it)
                writeFile(install + "/" + it.key(), it.value());
        };
        QTemporaryDir work;
        const QString trace = work.filePath("trace");
        QMap<QString, QString> oldTree, newTree;
        {
            // A pass with nothing injected gives the two trees that the later runs are measured
            // against, and a trace of the calls to aim at. -f makes strace follow child processes
            // and threads.
            QTemporaryDir install;
            writeOld(install.path());
            oldTree = treeSnapshot(install.path());
            QCOMPARE(tracedCheckAndPass({"-f", "-o", trace, "-e", "trace=" + calls},
                                        server.url("/update.xml"), server.url("/f"), install.path())
                         .exitCode,
                     0);
            newTree = treeSnapshot(install.path());
            QCOMPARE(readFile(install.filePath("app")), app2);
            for (auto it = added.cbegin(); it != added.cend(); ++it)
                QCOMPARE(readFile(install.filePath(it.key())), it.value());
            if (release == 0)
                QVERIFY(!QFileInfo::exists(install.filePath("plugins")));
        }
        // The count of matching calls in the undisturbed run bounds the loop. Zero would let the
        // loop, and with it the test, pass without having injected anything.
        const int steps = callsPerThread(trace, calls);
        QVERIFY(steps > 0);
        int olds = 0, news = 0;
        bool sawVersion2 = false;
        for (int n = 1; n <= steps; ++n) {
            const QString at = QStringLiteral("%1, call %2").arg(calls).arg(n);
            QTemporaryDir install;
            writeOld(install.path());
            // For n = 3 and a kill, the injection reads signal=KILL:when=3: the first two matching
            // calls run as usual and the third is hit.
            const ProgramRun pass =
                tracedCheckAndPass(straceOptions(calls, inject + QStringLiteral(":when=%1").arg(n)),
                                   server.url("/update.xml"), server.url("/f"), install.path());
            // Read before recovery runs, as recovery works on this file. The text "moves":[{ means
            // that at least one move is recorded, and the version is looked at only then.
            const QByteArray journal = readFile(install.filePath(".upd-journal"));
            if (journal.contains("\"moves\":[{"))
                sawVersion2 = sawVersion2 || journal.contains("\"version\":2");
            // Exit code 0 is a promise that the new release is in place, even if a call was made
            // to fail along the way.
            if (pass.exitCode == 0)
                QVERIFY2(treeSnapshot(install.path()) == newTree, qPrintable(at));
            const ProgramRun recovered = recoverInstallationOf(install.path());
            QVERIFY2(recovered.exitCode == 0, qPrintable(at + ": " + recovered.err));
            const auto tree = treeSnapshot(install.path());
            QVERIFY2(tree == oldTree || tree == newTree, qPrintable("mixed after " + at));
            // The emptied folders went with the new release, and only with it.
            if (release == 0)
                QCOMPARE(QFileInfo::exists(install.filePath("plugins")), tree == oldTree);
            QVERIFY2(stagedFilesBelow(install.path()).isEmpty(),
                     qPrintable("leftovers after " + at));
            olds += tree == oldTree;
            news += tree == newTree;
        }
        qInfo("%d steps: %d left the old release, %d the new", steps, olds, news);
        // The rename rows have to reach both outcomes, which shows that the steps fall on both
        // sides of the point where the new release is settled. A version 2 journal must have been
        // seen too, but only in the kill rows: after an injected error the pass goes on running
        // and may leave no journal behind.
        if (calls.startsWith("rename"))
            QVERIFY(olds > 0 && news > 0 && (sawVersion2 || inject.startsWith("error")));
    }

    // The file to remove changed between the check and the commit (the pass waits for the host
    // meanwhile): hashed again, and kept, with its new bytes, when they are someone else's; removed
    // when only its times changed. The rest of the pass installs either way.
    void aFileChangedSinceTheCheckIsHashedAgain_data()
    {
        QTest::addColumn<QByteArray>("rewritten"); // what is written over it meanwhile
        QTest::addColumn<bool>("removed");
        QTest::newRow("rewritten with other bytes: kept") << QByteArray("mine") << false;
        QTest::newRow("rewritten with the same bytes: removed") << QByteArray("old") << true;
        QTest::newRow("rewritten with other bytes of the same MD5: kept") << collidingA << false;
    }

    void aFileChangedSinceTheCheckIsHashedAgain()
    {
        QFETCH(QByteArray, rewritten);
        QFETCH(bool, removed);
        QTemporaryDir install, work;
        const QString host = "rm" + uniqueToken().right(13);
        copyProbe(install.filePath(host));
        writeFile(install.filePath("app"), "app 1");
        // A host that stays when asked to end keeps the commit waiting.
        const QString said = work.filePath("said");
        const pid_t running = startReadyProcess(install.filePath(host), "stays", said);
        QVERIFY(running > 0);
        // Of an MD5 that a file of other bytes shares, for the row that writes one.
        const QByteArray oldBytes = rewritten == collidingA ? collidingB : QByteArray("old");
        writeFile(install.filePath("old.so"), oldBytes);
        TestServer server;
        server.serve("/update.xml", manifestWith({UpdateEntry("app", md5Of("app 2"))},
                                                 removeXml("old.so", oldBytes)));
        server.serve("/f/app", std::string("app 2"));
        UpdateChecker checker(server.url("/update.xml"), install.path());
        QVERIFY(checker.check());
        QCOMPARE(checker.plan().removals.size(), 1);
        UpdatePlan plan = checker.plan();
        plan.webPath = server.url("/f");
        FileUpdater updater(plan, nullptr);
        updater.setHostProgram(host);
        updater.setClosingRules({std::chrono::minutes(5)});
        const PassWatch watch(updater);
        updater.start();
        QVERIFY(waitFor([&] { return watch.awaitingHost; }));
        QFile file(install.filePath("old.so"));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(rewritten);
        file.close();
        stopProcess(running);
        QVERIFY(waitFor([&] { return !watch.results.isEmpty(); }));
        QCOMPARE(watch.results, QList<bool>{true});
        QCOMPARE(readFile(install.filePath("app")), QByteArray("app 2"));
        QCOMPARE(QFileInfo::exists(install.filePath("old.so")), !removed);
        if (!removed)
            QCOMPARE(readFile(install.filePath("old.so")), rewritten);
        QCOMPARE(stagedFilesBelow(install.path()), QStringList());
    }

    // A journal's removals follow the rules of its moves: a version that knows them, a target
    // below the installation that is none of the updater's own names, a backup of the reserved
    // pattern beside it. Any other is refused whole, and nothing is touched.
    void journalRemovalsThatBreakARuleAreRefused_data()
    {
        QTest::addColumn<int>("version");
        QTest::addColumn<QString>("move");
        const QString removal = R"({"staged":"","target":"%1","backup":"%2"})";
        // clang-format off
        QTest::newRow("in a journal of the first version") << 1 << removal.arg("app", ".upd-AAAAAA.part");
        QTest::newRow("of the journal itself") << 2 << removal.arg(".upd-journal", ".upd-AAAAAA.part");
        QTest::newRow("of a file outside") << 2 << removal.arg("../outside/victim.txt", "../outside/.upd-AAAAAA.part");
        QTest::newRow("a backup in another folder") << 2 << removal.arg("app", "sub/.upd-AAAAAA.part");
        QTest::newRow("a backup not of the pattern") << 2 << removal.arg("app", "notes.txt");
        QTest::newRow("without a backup") << 2 << removal.arg("app", "");
        QTest::newRow("a folder set aside without a backup") << 2 << QString(R"({"staged":".upd-BBBBBB.part","target":"app","backup":"","folder":true})");
        // clang-format on
    }

    void journalRemovalsThatBreakARuleAreRefused()
    {
        QFETCH(int, version);
        QFETCH(QString, move);
        QTemporaryDir root;
        const QString install = root.filePath("install");
        writeFile(install + "/app", "installed");
        writeFile(install + "/notes.txt", "notes");
        writeFile(root.filePath("outside/victim.txt"), "outside");
        // arg fills the lowest-numbered marker first, so version goes to %1 and the move then to
        // %2. The stage says that a commit was under way, which gives recovery a reason to act on
        // the moves.
        writeFile(install + "/.upd-journal",
                  QStringLiteral(R"({"version":%1,"stage":"committing","dirs":["."],)"
                                 R"("created":[],"kept":[],"moves":[%2]})")
                      .arg(version)
                      .arg(move)
                      .toUtf8());
        // The snapshot covers root, so the file outside is watched as well as the journal, which
        // has to stay where it is.
        const auto before = treeSnapshot(root.path());
        QCOMPARE(recoverInstallationOf(install).exitCode, 1);
        QCOMPARE(treeSnapshot(root.path()), before);
    }

private:
    CurlGlobal m_curl;
};

QTEST_GUILESS_MAIN(RemovalTest)
#include "tst_removals.moc"
