/*
 * Feeds journal text to readJournal, round-trips journals through writeJournal, and runs
 * completeCommit on a removal whose target may have changed since it was stamped. Functions ending
 * in _data fill a table, and the test of the same name runs once per row, fetching its columns by
 * name. Each run works in its own temporary folder, so no files pass from one row or test to
 * another. Within a run order matters: the journal goes to disk first, and the stamp is taken
 * before the target is touched.
 */
#include "TestFiles.h"

#include "platform/qt/Paths.h"
#include "update/base/Installation.h"
#include "update/base/ReservedName.h"
#include "update/install/InstallJournal.h"
#include "update/install/JournalCommit.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// JSON written with single quotes, so the table reads without escapes.
QByteArray q(const char *text)
{
    // Quotes inside a value are turned too: '\\'e1\\'' in the C++ source becomes "\"e1\"" in the
    // JSON, a value that carries its own double quotes.
    return QByteArray(text).replace('\'', '"');
}

} // namespace

// The journal's reading alone, straight from its bytes: what a start may act on is read, anything
// else (another program's file, another format, a path that breaks a rule) is unreadable, and no
// file is missing. The replay of each is tested through the real program elsewhere; here only
// what the pass's own commit demands of a removal, which no timing outside can reach.
class JournalTest : public QObject {
    Q_OBJECT

private slots:
    void reading_data()
    {
        QTest::addColumn<QByteArray>("text"); // empty: no journal at all
        QTest::addColumn<int>("read");        // a JournalRead
        // The text of a version 1 journal. The moves argument is the inside of the list, already
        // in double quotes, so an empty one gives an empty list. Rows for another version or for
        // arrived files patch this text by replacement, so they depend on its exact spelling.
        const auto journal = [](const char *stage, const QByteArray &moves,
                                const QByteArray &dirs = q("['.']")) {
            return QByteArray(q("{'version':1,'stage':'")) + stage + q("','dirs':") + dirs +
                   q(",'created':[],'kept':[],'moves':[") + moves + "]}";
        };
        const QByteArray move = q("{'staged':'.upd-AAAAAA.part','target':'app','backup':''}");
        const QByteArray backed = q("{'staged':'lib/.upd-AAAAAA.part','target':'lib/"
                                    "a.so','backup':'lib/.upd-BBBBBB.part'}");
        // Carried as int, so the enum needs no metatype declaration to be a column.
        const int read = int(JournalRead::Read), unreadable = int(JournalRead::Unreadable);
        // clang-format off
        QTest::newRow("none") << QByteArray() << int(JournalRead::Missing);
        QTest::newRow("staging") << journal("staging", "") << read;
        QTest::newRow("committing") << journal("committing", move) << read;
        QTest::newRow("rolling back, with a backup in a folder") << journal("rolling back", backed, q("['.','lib']")) << read;
        // Looking like a staged name does not bar a target; the lock's name, further down, does.
        QTest::newRow("a release file of the staged pattern as a target") << journal("committing", q("{'staged':'.upd-AAAAAA.part','target':'.upd-CCCCCC.part','backup':''}")) << read;
        // Version 2 is read too, as a later row shows, so the unknown version here is 3.
        QTest::newRow("another version") << QByteArray(journal("staging", "")).replace(q("'version':1"), q("'version':3")) << unreadable;
        QTest::newRow("an unknown stage") << journal("finishing", "") << unreadable;
        QTest::newRow("not JSON") << QByteArray("staging\napp\n") << unreadable;
        QTest::newRow("empty") << QByteArray("{}") << unreadable;
        // Only 'kept' is absent, so a list must be there even when it is empty. 'arrived' is
        // different: the staging row above has none and is read.
        QTest::newRow("a field missing") << QByteArray(q("{'version':1,'stage':'staging','dirs':['.'],'created':[],'moves':[]}")) << unreadable;
        // Everything but the target is valid in this and the next two rows, so the target alone
        // must make the journal unreadable.
        QTest::newRow("a target above") << journal("committing", q("{'staged':'.upd-AAAAAA.part','target':'../x','backup':''}")) << unreadable;
        QTest::newRow("an absolute target") << journal("committing", q("{'staged':'.upd-AAAAAA.part','target':'/etc/x','backup':''}")) << unreadable;
        QTest::newRow("a drive") << journal("committing", q("{'staged':'.upd-AAAAAA.part','target':'C:/x','backup':''}")) << unreadable;
        QTest::newRow("a staged name not reserved") << journal("committing", q("{'staged':'x.part','target':'app','backup':''}")) << unreadable;
        // The staged file lies in lib and its target in the root, so its folder is neither the
        // target's own nor one above it.
        QTest::newRow("a staged file in another folder") << journal("committing", q("{'staged':'lib/.upd-AAAAAA.part','target':'app','backup':''}")) << unreadable;
        // Version 2 lets a staged file wait in any folder above its target, here the root for
        // docs/en. The next row has the same move under version 1, which demands the same folder.
        QTest::newRow("version 2: a staged file above its target") << QByteArray(journal("committing", q("{'staged':'.upd-AAAAAA.part','target':'docs/en/a.html','backup':''}"))).replace(q("'version':1"), q("'version':2")) << read;
        QTest::newRow("version 1: a staged file above its target") << journal("committing", q("{'staged':'.upd-AAAAAA.part','target':'docs/en/a.html','backup':''}")) << unreadable;
        // "lib" is a prefix of "libx/a" as text but not as a folder, so the check has to compare
        // whole path components.
        QTest::newRow("version 2: a staged file in a folder beside") << QByteArray(journal("committing", q("{'staged':'lib/.upd-AAAAAA.part','target':'libx/a','backup':''}"))).replace(q("'version':1"), q("'version':2")) << unreadable;
        QTest::newRow("the lock as a target") << journal("committing", q("{'staged':'.upd-AAAAAA.part','target':'.upd-lock','backup':''}")) << unreadable;
        // The folders are checked on their own, even with no move that uses them.
        QTest::newRow("dirs above") << journal("staging", "", q("['../x']")) << unreadable;
        // Puts an 'arrived' list with one record before the moves of a version 1 staging journal.
        // The record passes through q here, so callers write it in single quotes.
        const auto arrived = [&](const char *record) {
            return QByteArray(journal("staging", "")).replace(q(",'moves'"), q(",'arrived':[") + q(record) + q("],'moves'"));
        };
        // 32 hex digits, the 16 bytes of an MD5. No staged file exists in these rows, so only the
        // form of the digest counts.
        const char *md5 = "D41D8CD98F00B204E9800998ECF8427E";
        const auto with = [&](const char *fields) { return QByteArray("{") + fields + ",'md5':'" + md5 + "'}"; };
        QTest::newRow("arrived: verified") << arrived(with("'staged':'lib/.upd-AAAAAA.part','target':'lib/a.so','size':0,'verified':true")) << read;
        // A partial file has a validator in place of 'verified'. Unlike a move, an arrived file
        // may wait above its target in version 1 as well.
        QTest::newRow("arrived: a partial, above its target") << arrived(with("'staged':'.upd-AAAAAA.part','target':'docs/a.html','size':9,'ifRange':'\\'e1\\''")) << read;
        QTest::newRow("arrived: a staged name not reserved") << arrived(with("'staged':'a.so','target':'lib/a.so','size':0,'verified':true")) << unreadable;
        QTest::newRow("arrived: a staged file beside") << arrived(with("'staged':'lib/.upd-AAAAAA.part','target':'libx/a','size':0,'verified':true")) << unreadable;
        QTest::newRow("arrived: the lock as a target") << arrived(with("'staged':'.upd-AAAAAA.part','target':'.upd-lock','size':0,'verified':true")) << unreadable;
        // The doubled backslashes leave \r\n as JSON escapes, so the parsed value holds a real
        // line break. The validator goes out as an If-Range header, where a break would start
        // another header.
        QTest::newRow("arrived: a line break in the validator") << arrived(with("'staged':'.upd-AAAAAA.part','target':'app','size':9,'ifRange':'e1\\r\\nX-Evil: 1'")) << unreadable;
        QTest::newRow("arrived: a partial without a validator") << arrived(with("'staged':'.upd-AAAAAA.part','target':'app','size':9")) << unreadable;
        QTest::newRow("arrived: no size") << arrived(with("'staged':'.upd-AAAAAA.part','target':'app','verified':true")) << unreadable;
        // Written without the helper, which would add a full digest: 'D41D' is only two bytes.
        QTest::newRow("arrived: a short md5") << arrived("{'staged':'.upd-AAAAAA.part','target':'app','size':0,'verified':true,'md5':'D41D'}") << unreadable;
        QTest::newRow("arrived: not a list") << arrived("").replace(q("'arrived':[]"), q("'arrived':{}")) << unreadable;
        // clang-format on
    }

    void reading()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, read);
        QTemporaryDir install;
        if (!text.isEmpty())
            writeFile(journalPath(Installation(install.path())), text);
        InstallJournal journal;
        QCOMPARE(int(readJournal(Installation(install.path()), journal)), read);
    }

    // What is written reads back the same, every field of every stage.
    void writtenJournalsReadBack()
    {
        QTemporaryDir install;
        InstallJournal written;
        written.stage = InstallJournal::Stage::RollingBack;
        written.dirs = QStringList{".", "lib", "lib/deep"};
        written.created = QStringList{"lib/deep"};
        // In turn: a file replaced with a backup, a new file without one, a folder moved aside,
        // and a file staged in the root for a target two folders down. The last cannot be read
        // back as version 1.
        written.moves = {{"lib/.upd-AAAAAA.part", "lib/a.so", "lib/.upd-BBBBBB.part"},
                         {".upd-CCCCCC.part", "app", ""},
                         {".upd-DDDDDD.part", "docs", ".upd-EEEEEE.part", true},
                         {".upd-FFFFFF.part", "made/here/a.txt", ""}};
        QVERIFY(writeJournal(Installation(install.path()), written));
        InstallJournal read;
        QCOMPARE(readJournal(Installation(install.path()), read), JournalRead::Read);
        QCOMPARE(read.stage, written.stage);
        QCOMPARE(read.dirs, written.dirs);
        QCOMPARE(read.created, written.created);
        // A failed QCOMPARE leaves the test, so the loop below never indexes past the shorter
        // list.
        QCOMPARE(read.moves.size(), written.moves.size());
        for (size_t i = 0; i < read.moves.size(); ++i) {
            QCOMPARE(read.moves[i].staged, written.moves[i].staged);
            QCOMPARE(read.moves[i].target, written.moves[i].target);
            QCOMPARE(read.moves[i].backup, written.moves[i].backup);
            QCOMPARE(read.moves[i].folderAside, written.moves[i].folderAside);
        }
        // What earlier updaters cannot carry out raises the format's version.
        QVERIFY(readFile(journalPath(Installation(install.path()))).contains("\"version\":2"));

        // What a stopped pass kept, which an earlier updater passes over as leftovers.
        written = InstallJournal();
        written.dirs = QStringList{"."};
        // One partial file with a validator and one verified without. The second name has a space,
        // quotes and a non-ASCII letter, which must survive the JSON escaping.
        written.arrived = {
            {".upd-AAAAAA.part", "a.bin", 1000, QByteArray(16, '\x01'), "\"e1\"", false},
            {".upd-BBBBBB.part", QString::fromUtf8("b \"q\" \u00e9.bin"), 0, QByteArray(16, '\x02'),
             "", true}};
        QVERIFY(writeJournal(Installation(install.path()), written));
        QCOMPARE(readJournal(Installation(install.path()), read), JournalRead::Read);
        QCOMPARE(read.arrived.size(), written.arrived.size());
        for (size_t i = 0; i < read.arrived.size(); ++i) {
            const ArrivedFile &r = read.arrived[i], &w = written.arrived[i];
            QCOMPARE(QStringList({r.staged, r.target}), QStringList({w.staged, w.target}));
            QCOMPARE(r.size, w.size);
            QCOMPARE(r.md5, w.md5);
            QCOMPARE(r.ifRange, w.ifRange);
            QCOMPARE(r.verified, w.verified);
        }
        // Arrived files alone do not raise the version.
        QVERIFY(readFile(journalPath(Installation(install.path()))).contains("\"version\":1"));
        QVERIFY(bool(removeJournal(Installation(install.path()))));
        QCOMPARE(readJournal(Installation(install.path()), read), JournalRead::Missing);
    }

    // The pass's commit takes a removal's target only as it last hashed it: one changed or gone
    // since fails the commit, which rolls back; the next start's replay, which hashed nothing,
    // counts a target that is gone as removed.
    void aRemovalTakesOnlyTheFileItHashed_data()
    {
        QTest::addColumn<QString>("meanwhile"); // what happens to the target after its hash
        // True hands the commit the stamps, as the running pass does; false hands it none, as a
        // start that replays the journal.
        QTest::addColumn<bool>("live");
        QTest::addColumn<int>("outcome");
        // Looked for within the problem's text, so an empty string matches whatever it says.
        QTest::addColumn<QString>("said");
        const int installed = int(CommitOutcome::Installed),
                  rolledBack = int(CommitOutcome::RolledBack);
        QTest::newRow("untouched") << "nothing" << true << installed << "";
        QTest::newRow("rewritten")
            << "rewritten" << true << rolledBack << "old.dll: changed since it was checked";
        QTest::newRow("gone") << "gone" << true << rolledBack << "old.dll: gone before its removal";
        QTest::newRow("gone, at the next start") << "gone" << false << installed << "";
    }

    void aRemovalTakesOnlyTheFileItHashed()
    {
        QFETCH(QString, meanwhile);
        QFETCH(bool, live);
        QFETCH(int, outcome);
        QFETCH(QString, said);
        QTemporaryDir dir;
        writeFile(dir.filePath("old.dll"), "old");
        const Installation installation(dir.path());
        InstallJournal journal;
        journal.stage = InstallJournal::Stage::Committing;
        journal.dirs = QStringList{"."};
        // A removal stages nothing: it has only a target and the reserved name that target is
        // moved to.
        JournalMove removal;
        removal.target = "old.dll";
        removal.backup = freshReservedName();
        journal.moves = {removal};
        QVERIFY(writeJournal(installation, journal));
        StagedStamps stamps;
        // Must come before the change below: a stamp taken after it would describe the new file,
        // and the rewritten row would pass as untouched.
        stamps.removable["old.dll"] = qtos::stampOf(dir.filePath("old.dll")).value();
        // "new" is as long as "old", so the size alone cannot give the change away.
        if (meanwhile == "rewritten")
            writeFile(dir.filePath("old.dll"), "new");
        else if (meanwhile == "gone")
            QVERIFY(QFile::remove(dir.filePath("old.dll")));

        const CommitResult done = completeCommit(installation, journal, live ? &stamps : nullptr);
        QCOMPARE(int(done.outcome), outcome);
        QVERIFY2(done.problem.contains(said), qPrintable(done.problem));
        // Rolling back must leave the bytes written meanwhile, not bring back the ones that were
        // hashed.
        if (meanwhile == "rewritten")
            QCOMPARE(readFile(dir.filePath("old.dll")), QByteArray("new"));
        if (outcome == int(CommitOutcome::Installed))
            QVERIFY(!QFileInfo::exists(dir.filePath("old.dll")));
        // Reserved names begin with a dot, so without the Hidden flag a leftover backup or journal
        // would go unseen. Even a rolled back commit leaves neither.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 meanwhile == "rewritten" ? QStringList{"old.dll"} : QStringList{});
    }
};

// Runs on a core application, so no display is needed. The moc include after it supplies the
// meta-object code of a Q_OBJECT class declared in a source file.
QTEST_GUILESS_MAIN(JournalTest)
#include "tst_journal.moc"
