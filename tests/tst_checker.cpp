/*
 * Checks how a served manifest becomes a list of files to update, from reading its XML, through
 * comparing digests with an installation on disk, to the order and message the checker reports.
 * Tests of the whole path write a temporary folder, serve a manifest from a local test server and
 * run an UpdateChecker on both. Others call readManifest, staleFiles, decimalNumber or
 * stampedFileMd5 directly, where limits, refusals and file races are easier to set up. Expected
 * digests come from md5Of, which is itself held to a known value near the end.
 */
#include "TestFiles.h"
#include "TestServer.h"

#include "update/base/DecimalNumber.h"
#include "update/base/DigestText.h"
#include "update/base/FileDigest.h"
#include "update/base/Installation.h"
#include "update/check/UpdateChecker.h"
#include "update/manifest/Manifest.h"
#include "update/net/CurlGlobal.h"

#include "platform/qt/Paths.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTextCodec>

#include <sys/stat.h>

namespace {

// The digests of these two texts stand for "up to date" or "stale" in the rows below, depending on
// which file they are listed for, so the two must differ.
const QByteArray alpha = "alpha\n";
const QByteArray beta = "beta\n";

// Takes the bytes as they stand, up to the first zero byte; nothing is converted or validated.
QByteArray utf8(const char *text)
{
    return QByteArray(text);
}

// Wraps the inner XML in a root element whose declaration names no encoding. XML then defaults to
// UTF-8, which is what toUtf8 produces, so non-ASCII characters in the inner text arrive intact.
QByteArray files(const QString &inner)
{
    return (QStringLiteral("<?xml version=\"1.0\"?><files>") + inner + QStringLiteral("</files>"))
        .toUtf8();
}

// Inserts both values unescaped, so a caller writes XML escapes itself, as in "a &amp; b.txt".
// Passing both to one arg() call replaces them in a single pass: a "%2" inside a path would stay
// as it is.
QString entry(const QString &path, const QString &md5)
{
    return QStringLiteral("<file path=\"%1\" md5=\"%2\"/>").arg(path, md5);
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data only supplies the
// rows for the slot of the same name. That slot then runs once per row, building its folders and
// server anew, so rows do not affect one another.
class CheckerTest : public QObject {
    Q_OBJECT

private slots:

    // The installation holds a.txt = alpha, B.txt = beta, sub/c.txt = alpha, empty.txt (no
    // bytes), and a directory "dir" where a file could be listed.
    void check_data()
    {
        // A row gives the served body, whether the check succeeds, the paths listed in their exact
        // order, and the message. An empty list with ok true means that everything is up to date;
        // with ok false, the manifest was refused.
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("message");

        // Upper-case hex digests of what the installation holds: a fits a.txt and sub/c.txt, b
        // fits B.txt, none fits empty.txt. Swapping a and b in an entry makes the file stale.
        const QString a = md5Of(alpha);
        const QString b = md5Of(beta);
        const QString none = md5Of(QByteArray());

        // clang-format off
        QTest::newRow("empty body") << QByteArray() << false << QStringList() << QString();
        QTest::newRow("not XML") << utf8("<files><file") << false << QStringList() << QString();
        QTest::newRow("no element") << utf8("<?xml version=\"1.0\"?><!-- x -->") << false
                                    << QStringList() << QString();
        QTest::newRow("no files element")
            << utf8("<release><file path=\"a.txt\" md5=\"x\"/></release>") << false << QStringList()
            << QString();
        // The check fails for want of files, yet the message is still delivered.
        QTest::newRow("only info") << files("<info MSG=\"hi\"/>") << false << QStringList() << "hi";
        QTest::newRow("files lacking attributes")
            << files("<file path=\"a.txt\"/><file md5=\"" + a + "\"/><file path=\"\" md5=\"" + a +
                     "\"/>")
            << false << QStringList() << QString();
        QTest::newRow("all up to date")
            << files(entry("a.txt", a) + entry("B.txt", b) + entry("sub/c.txt", a))
            << true << QStringList() << QString();
        QTest::newRow("lower-case digest matches")
            << files(entry("a.txt", a.toLower())) << true << QStringList() << QString();
        // The digest is compared untrimmed: 33 characters cannot equal 32, so both files are
        // listed although their bytes are right. The manifest itself stays valid. "B.txt" comes
        // first because 'B' (0x42) is below 'a' (0x61).
        QTest::newRow("digest with a space never matches")
            << files(entry("a.txt", a + " ") + entry("B.txt", " " + b)) << true
            << QStringList{"B.txt", "a.txt"} << QString();
        // A malformed md5 does not make the entry unusable, unlike a malformed sha256 in
        // optionalAttributes: it simply matches nothing, so the file counts as stale.
        QTest::newRow("digest of the wrong length")
            << files(entry("a.txt", a.left(31))) << true << QStringList{"a.txt"} << QString();
        QTest::newRow("missing file listed")
            << files(entry("new/file.bin", a)) << true << QStringList{"new/file.bin"} << QString();
        QTest::newRow("duplicate path: the second digest counts")
            << files(entry("a.txt", b) + entry("a.txt", a)) << true << QStringList() << QString();
        QTest::newRow("duplicate path: a stale second digest lists it once")
            << files(entry("a.txt", a) + entry("a.txt", b)) << true << QStringList{"a.txt"}
            << QString();
        // Backslashes count as separators, and empty and "." segments drop out, so all four
        // spellings come to sub/c.txt. Only the last digest, a, fits the file; had one of the
        // others survived, the path would be listed.
        QTest::newRow("one file under several spellings: the last counts")
            << files(entry("sub/c.txt", b) + entry("sub\\c.txt", b) + entry("sub//c.txt", b) +
                     entry("./sub/./c.txt", a))
            << true << QStringList() << QString();
        // The entries merge by the file they name, but the list keeps the manifest's own spelling
        // rather than the reduced one.
        QTest::newRow("one file under several spellings: listed once, as last spelled")
            << files(entry("sub/c.txt", a) + entry(".//sub\\c.txt", b)) << true
            << QStringList{".//sub\\c.txt"} << QString();
        // b.txt is missing and B.txt holds beta rather than alpha, so both are listed. This needs
        // a case-sensitive file system: elsewhere b.txt would open B.txt and match.
        QTest::newRow("case-distinct paths are two entries")
            << files(entry("b.txt", b) + entry("B.txt", a)) << true
            << QStringList{"B.txt", "b.txt"} << QString();
        // None of these files exists, so all are listed and only the order is in question: 'Z'
        // 0x5A, '_' 0x5F, 'a' 0x61, 'z' 0x7A. "a/b" precedes "a0" because '/' is 0x2F and '0' is
        // 0x30. Sorting by locale would give another order.
        QTest::newRow("code-unit order, not manifest order")
            << files(entry("z", a) + entry("a/b", a) + entry("Z", a) + entry("a0", a) +
                     entry("_", a))
            << true << QStringList{"Z", "_", "a/b", "a0", "z"} << QString();
        // The second root element is not well-formed XML, yet the check succeeds: what follows the
        // closing files tag neither spoils the result nor supplies a message.
        QTest::newRow("info outside files is ignored")
            << utf8("<?xml version=\"1.0\"?><files><file path=\"a.txt\" md5=\"") + a.toUtf8() +
                   "\"/></files><info MSG=\"outside\"/>"
            << true << QStringList() << QString();
        // An empty MSG does not clear an earlier one, so "two" survives it.
        QTest::newRow("last non-empty MSG wins")
            << files("<info MSG=\"one\"/>" + entry("a.txt", a) + "<info MSG=\"two\"/><info MSG=\"\"/>")
            << true << QStringList() << "two";
        QTest::newRow("message kept when no file is valid")
            << files("<info MSG=\"note\"/><file path=\"../x\" md5=\"" + a + "\"/>") << false
            << QStringList() << "note";
        // x.txt does not exist in the installation, so it would be listed if entries inside the
        // group were read.
        QTest::newRow("nested elements are ignored")
            << files("<group>" + entry("x.txt", a) + "</group>" + entry("a.txt", a)) << true
            << QStringList() << QString();
        QTest::newRow("empty local file has a digest")
            << files(entry("empty.txt", none)) << true << QStringList() << QString();
        // The digest given is that of no bytes, so a folder mistaken for an empty file would pass
        // as up to date.
        QTest::newRow("a directory where a file should be is listed")
            << files(entry("dir", none)) << true << QStringList{"dir"} << QString();
        // The entry itself is never followed, the folders on its way are (inside, as here).
        QTest::newRow("a link at a listed path is listed, whatever it names")
            << files(entry("linked.txt", a) + entry("sub/linked.txt", a)) << true
            << QStringList{"linked.txt", "sub/linked.txt"} << QString();
        // Two different paths reach the same file, one through the link "via". They remain two
        // entries, and both match.
        QTest::newRow("a folder linked inside is looked through")
            << files(entry("via/c.txt", a) + entry("sub/c.txt", a)) << true << QStringList()
            << QString();
        // The first three leave the installation and are dropped without failing the manifest.
        // "sub/../a.txt" stays inside and means a.txt, which holds alpha while the entry asks for
        // b, so it is listed as spelled.
        QTest::newRow("escaping and absolute paths are ignored")
            << files(entry("../outside.txt", a) + entry("/etc/passwd", a) +
                     entry("..\\..\\x", a) + entry("sub/../a.txt", b))
            << true << QStringList{"sub/../a.txt"} << QString();
        // The file the install would write, not a lookup through a folder that does not exist.
        QTest::newRow("'..' after a missing folder names the file below")
            << files(entry("nodir/../a.txt", a)) << true << QStringList() << QString();
        // Names such as .upd-journal are reserved only at the root, after "." and ".." are
        // resolved, while a .upd-*.part name is reserved in a subfolder too. Hence
        // sub/.upd-journal and .upd-journal.old remain ordinary missing files and are listed. The
        // a.txt entry is up to date.
        QTest::newRow("the updater's own names are ignored, in every spelling")
            << files(entry(".upd-journal", a) + entry("./.upd-journal", a) +
                     entry("x/../.upd-journal", a) + entry(".upd-journal.new", a) +
                     entry(".upd-lock", a) + entry(".upd-floor", a) + entry(".upd-cohort", a) +
                     entry("sub/.upd-AbCd09.part", a) + entry("sub/.upd-journal", a) +
                     entry(".upd-journal.old", a) + entry("a.txt", a))
            << true << QStringList{".upd-journal.old", "sub/.upd-journal"} << QString();
        // Once the reserved entries are dropped nothing usable is left, and a manifest without a
        // usable entry is refused.
        QTest::newRow("only the updater's own names") << files(entry(".upd-journal", a)) << false
                                                      << QStringList() << QString();
        QTest::newRow("only an escaping path") << files(entry("../x", a)) << false
                                               << QStringList() << QString();
        // Escapes are decoded before the path is used: the file looked for is "a & b.txt", and the
        // character reference 4E2D becomes 中 in the message.
        QTest::newRow("escaped characters in attributes")
            << files(entry("a &amp; b.txt", a) + "<info MSG=\"x &lt; y &#x4E2D;\"/>") << true
            << QStringList{"a & b.txt"} << QString::fromUtf8("x < y 中");
        // clang-format on

        const QString chinese = QString::fromUtf8("数据/文件.txt");
        // The mark announces little-endian units, while the text below is copied in the machine's
        // own order, so the two agree on a little-endian host.
        QByteArray utf16 = QByteArray("\xFF\xFE");
        const QString doc16 = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?><files>") +
                              entry(chinese, a) + QStringLiteral("<info MSG=\"版本 2\"/></files>");
        // The length is given in bytes, two per code unit. Without it the copy would end at the
        // first zero byte, which is the upper half of the very first character, '<'.
        utf16.append(reinterpret_cast<const char *>(doc16.utf16()), doc16.size() * 2);
        // clang-format off
        QTest::newRow("UTF-16 with BOM") << utf16 << true << QStringList{chinese}
                                         << QString::fromUtf8("版本 2");
        // clang-format on

        const QString latin = QString::fromUtf8("café.txt");
        // In Latin-1 é is the single byte E9, which is not valid UTF-8 in this place. The path and
        // message come out right only if the declared encoding is honoured.
        QByteArray latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><files>" +
                            entry(latin, a).toLatin1() + "<info MSG=\"d\xe9j\xe0\"/></files>";
        // clang-format off
        QTest::newRow("declared Latin-1") << latin1 << true << QStringList{latin}
                                          << QString::fromUtf8("déjà");
        // clang-format on
        QByteArray undeclared = "<?xml version=\"1.0\" encoding=\"windows-1252\"?><files>" +
                                entry(QStringLiteral("x.txt"), a).toLatin1() +
                                "<info MSG=\"d\xe9j\xe0\"/></files>";
        // clang-format off
        QTest::newRow("other declared encodings are read as UTF-8")
            << undeclared << true << QStringList{"x.txt"}
            << QString::fromUtf8("d\xe9j\xe0"); // the same lossy decoding the updater applies
        // clang-format on
    }

    // Builds the installation, serves the row's manifest and compares result, list and message.
    // List and message are compared for refused manifests too, so a failed check must not leave
    // entries behind.
    void check()
    {
        // QFETCH finds a column by the variable's name and needs the exact type given to
        // addColumn; a mismatch aborts the test at run time.
        QFETCH(QByteArray, manifest);
        QFETCH(bool, ok);
        QFETCH(QStringList, listed);
        QFETCH(QString, message);

        QTemporaryDir install;
        writeFile(install.filePath("a.txt"), alpha);
        writeFile(install.filePath("B.txt"), beta);
        writeFile(install.filePath("sub/c.txt"), alpha);
        writeFile(install.filePath("empty.txt"), QByteArray());
        QDir(install.path()).mkpath("dir");
        // Link targets are relative to the folder the link stands in, so sub/linked.txt names
        // sub/c.txt. Both file links lead to alpha, the digest their entries ask for: following
        // them would report them up to date, and the row expecting them listed would fail.
        QVERIFY(QFile::link("a.txt", install.filePath("linked.txt")));
        QVERIFY(QFile::link("c.txt", install.filePath("sub/linked.txt")));
        QVERIFY(QFile::link("sub", install.filePath("via")));

        TestServer server;
        server.serve("/update.xml", manifest);
        UpdateChecker checker(server.url("/update.xml"), install.path());
        QCOMPARE(bool(checker.check()), ok);

        QStringList paths;
        for (const UpdateEntry &e : checker.updateList()) {
            paths.append(e.path);
            // Digests are handed on in upper case whatever the manifest used, so later comparisons
            // need not consider case.
            QCOMPARE(e.md5, e.md5.toUpper());
        }
        QCOMPARE(paths, listed);
        QCOMPARE(checker.message(), message);
    }

    // A cold check hashes many files at once, largest first: each result still belongs to its
    // own file, the list keeps its order by path, and the cache keeps each file's own digest.
    void manyFilesHashedAtOnceKeepTheirOwnDigests()
    {
        QTemporaryDir install, cacheDir;
        UpdateList listed;
        QStringList stale;
        QMap<QString, QByteArray> changedBytes;
        for (int i = 0; i < 64; ++i) {
            const QString path = QStringLiteral("d%1/f%2.bin").arg(i % 3).arg(i, 2, 10, QChar('0'));
            // Sizes vary widely and the contents differ: i = 1 gives 7919 times 'b' plus "1", i =
            // 37 gives 293003 letters plus "37", i = 38 wraps round to 922. The number at the end
            // keeps file 0 from being empty.
            const QByteArray bytes =
                QByteArray((i * 7919) % 300000, char('a' + i % 26)) + QByteArray::number(i);
            listed.append(UpdateEntry(path, md5Of(bytes)));
            // The file is listed but not written. This applies to 12 of the 64: 4, 9, and so on up
            // to 59.
            if (i % 5 == 4)
                continue; // missing
            // Of the files written, 17 get other bytes than the manifest names. With the 12
            // missing ones, 29 are stale and 35 are up to date.
            if (i % 3 == 1) {
                const QByteArray other = bytes + "changed";
                writeFile(install.filePath(path), other);
                changedBytes.insert(path, other);
            } else {
                writeFile(install.filePath(path), bytes);
            }
        }
        for (const UpdateEntry &e : listed) {
            if (!QFileInfo::exists(install.filePath(e.path)) || changedBytes.contains(e.path))
                stale.append(e.path);
        }
        stale.sort(); // the plan's order: by path
        TestServer server;
        server.serve("/update.xml", manifestXml(listed));
        for (int run = 0; run < 2; ++run) { // cold, then from the cache
            // A new checker for each run shares nothing with the previous one but the cache
            // folder, so the second run must reach the same plan from what the first left on disk.
            UpdateChecker checker(server.url("/update.xml"), install.path(), {}, QString(),
                                  cacheDir.path());
            QVERIFY(checker.check());
            QStringList paths;
            for (const PlannedFile &file : checker.plan().files) {
                paths.append(file.entry.path);
                // A file absent from the map was missing on disk: value() then gives empty bytes,
                // and the plan must carry no local digest. Changed files cannot be confused with
                // these, since their bytes end in "changed" and are not empty.
                const QByteArray local = changedBytes.value(file.entry.path);
                QCOMPARE(digestText(file.localMd5), local.isEmpty() ? QString() : md5Of(local));
            }
            QCOMPARE(paths, stale);
        }
    }

    // Bounded work for any manifest: at each bound it is read, one past it refused.
    void bounds_data()
    {
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("longPath"); // listed once more, after the others
        QTest::addColumn<int>("status");
        // The limit is 4096 bytes of UTF-8, not characters: 2048 times é is 4096 bytes and passes,
        // while one more é makes 4098.
        const QString plain = QString(4096, 'p'), wide = QString(2048, QChar(0xE9)); // 2 bytes each
        // clang-format off
        QTest::newRow("the most files") << maxManifestFiles << QString() << int(ManifestReading::Ok);
        QTest::newRow("one file more") << maxManifestFiles + 1 << QString() << int(ManifestReading::TooManyFiles);
        QTest::newRow("the longest path") << 1 << plain << int(ManifestReading::Ok);
        QTest::newRow("one byte longer") << 1 << plain + 'p' << int(ManifestReading::PathTooLong);
        QTest::newRow("the longest path, in two-byte characters") << 1 << wide << int(ManifestReading::Ok);
        QTest::newRow("one character longer") << 1 << wide + QChar(0xE9) << int(ManifestReading::PathTooLong);
        // clang-format on
    }

    void bounds()
    {
        QFETCH(int, files);
        QFETCH(QString, longPath);
        QFETCH(int, status);
        QByteArray xml = "<files>";
        // The long path counts towards files. With files at 1 the loop adds nothing, and the long
        // path is the only entry.
        const int listed = longPath.isEmpty() ? files : files - 1;
        for (int i = 0; i < listed; ++i)
            xml += "<file path=\"f" + QByteArray::number(i) + "\" md5=\"0\"/>";
        if (!longPath.isEmpty())
            xml += "<file path=\"" + longPath.toUtf8() + "\" md5=\"0\"/>";
        xml += "</files>";
        const ManifestReading reading = readManifest(xml, "/opt/app");
        QCOMPARE(int(reading.status), status);
        // A refused manifest gives no entries at all, not the ones read before the bound was
        // passed.
        QCOMPARE(reading.entries.size(), status == ManifestReading::Ok ? files : 0);
        // Listed as "f0", "f1", ...: far from path order, and sorted in pieces.
        const QStringList paths = reading.entries.keys();
        // Looks for a neighbouring pair that is not strictly ascending, which catches duplicates
        // as well as disorder. "f10" must come before "f2", so document order would fail. With no
        // entries the search finds nothing and passes.
        QVERIFY(std::adjacent_find(paths.cbegin(), paths.cend(),
                                   [](const QString &a, const QString &b) { return !(a < b); }) ==
                paths.cend());
    }

    // The one reader of a whole number: the manifest's sizes and hours, the signature's times.
    void decimalNumbers_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<qint64>("value"); // -1: refused
        // clang-format off
        QTest::newRow("zero") << QByteArray("0") << qint64(0);
        QTest::newRow("leading zeros") << QByteArray("007") << qint64(7);
        // Eighteen digits fit in 64 bits whatever they are, the largest signed value being
        // 9223372036854775807. Nineteen may not, so the next row is refused although its own value
        // would fit.
        QTest::newRow("eighteen digits") << QByteArray(18, '9') << qint64(999999999999999999LL);
        QTest::newRow("nineteen digits") << QByteArray("1000000000000000000") << qint64(-1);
        QTest::newRow("empty") << QByteArray() << qint64(-1);
        QTest::newRow("a sign") << QByteArray("+1") << qint64(-1);
        QTest::newRow("a blank") << QByteArray(" 1") << qint64(-1);
        QTest::newRow("an exponent") << QByteArray("1e3") << qint64(-1);
        QTest::newRow("another script's digit") << QString(QChar(0x0661)).toLatin1() << qint64(-1);
        // clang-format on
    }

    void decimalNumbers()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, value);
        // The refusal is turned into -1, which cannot be mistaken for a number read, because text
        // with a sign is itself refused.
        QCOMPARE(decimalNumber(text).value_or(-1), value);
    }

    // A control character in any path would forge a line or a terminal's escapes where the path is
    // written; leaving out only its entry would install part of the release, so the whole
    // manifest is refused, naming the entry.
    void controlCharactersInAPath_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("named");
        // A usable entry placed beside the bad one: without it, a refusal could also mean that no
        // file was left.
        const QByteArray ok = "<file path=\"ok\" md5=\"" + md5Of(alpha).toUtf8() + "\"/>";
        // clang-format off
        QTest::newRow("a line feed in a file's path")
            << files("<file path=\"a&#10;updater: outcome: installed 99 files\" md5=\"0\"/>" + QString::fromUtf8(ok))
            << "a\\x0aupdater: outcome: installed 99 files";
        QTest::newRow("an escape in a removal's path")
            << QByteArray("<files>" + ok + "<remove path=\"&#27;[2Jx\" md5=\"" + md5Of(beta).toUtf8() + "\"/></files>")
            << "\\x1b[2Jx";
        QTest::newRow("DEL") << QByteArray("<files>" + ok + "<file path=\"d&#127;\" md5=\"0\"/></files>") << "d\\x7f";
        // Byte 9B is the control character U+009B only when read as ISO-8859-1, so the test for
        // controls must look at decoded characters and not at raw bytes.
        QTest::newRow("C1, from ISO-8859-1")
            << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><files>" + ok + "<file path=\"c\x9b\" md5=\"0\"/></files>")
            << "c\\x9b";
        // The control test comes before escaping paths are dropped. The tab is written as a
        // reference because XML turns a literal tab in an attribute into a space.
        QTest::newRow("a tab, even in an entry that is otherwise ignored")
            << QByteArray("<files>" + ok + "<file path=\"../t&#9;\" md5=\"0\"/></files>") << "../t\\x09";
        // clang-format on
    }

    void controlCharactersInAPath()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, named);
        const ManifestReading reading = readManifest(xml, "/opt/app");
        QCOMPARE(int(reading.status), int(ManifestReading::ControlInPath));
        QVERIFY(reading.entries.isEmpty());
        // The problem text ends with the quoted path, its control characters written as \x and two
        // hex digits, so the message is itself free of them.
        QVERIFY2(reading.problem().endsWith("\"" + named + "\""), qPrintable(reading.problem()));
        // A character past them is no control: the same manifest with é reads.
        QVERIFY(readManifest(files("<file path=\"\xc3\xa9\" md5=\"0\"/>"), "/opt/app"));
    }

    // A release large enough to be read and looked at in ranges on several threads: the result is
    // what one pass in order gives. Its entries come out of path order, and among them are a
    // file listed twice, the updater's own names (reserved <file> and <remove> paths, told in the
    // document's order), files up to date and differing, a folder that is missing and one that
    // is a link out of the installation.
    void aLargeReleaseReadsAsInOnePass()
    {
        // The folder number is i % 6: d0 to d3 are real, d4 is missing and d5 links to the other
        // temporary folder. The remainder i % 9 then decides the state of a file in d0 to d3: 0 is
        // up to date, 1 holds "old", the rest are missing.
        QTemporaryDir install, outside;
        QVERIFY(QDir(install.path()).mkpath("d0") && QDir(install.path()).mkpath("d1"));
        QVERIFY(QDir(install.path()).mkpath("d2") && QDir(install.path()).mkpath("d3"));
        QVERIFY(QFile::link(outside.path(), install.path() + "/d5")); // d4 is missing
        const int count = 40000;
        QString xml;
        QStringList reserved, expectedFiles, differing, ignored;
        QStringList paths;
        for (int i = 0; i < count; ++i) {
            const QString path = QStringLiteral("d%1/f%2").arg(i % 6).arg(i);
            // Each file's proper content is its own path, so a digest attached to the wrong entry
            // shows up.
            const QByteArray bytes = path.toUtf8();
            // The twice-listed file: its first entry names other bytes than its last.
            xml += entry(path, md5Of(i == 18 ? QByteArray("other") : bytes));
            // For example, f9 in d3 is written with its own path and matches, f1 in d1 is written
            // as "old" and differs, and f2 in d2 is not written. Nothing is written through d5.
            if (i % 6 < 4 && i % 9 < 2)
                writeFile(install.path() + '/' + path, i % 9 == 0 ? bytes : "old");
            if (i % 6 == 5)
                ignored.append(path);
            else if (!(i % 6 < 4 && i % 9 == 0))
                expectedFiles.append(path);
            if (i % 6 < 4 && i % 9 == 1)
                differing.append(path);
            paths.append(path);
            // True for 4, 9004, 18004, 27004 and 36004, spreading five reserved names over the
            // document. They alternate between file and remove entries, starting with file.
            if (i % 9000 == 4) {
                const QString name =
                    QStringLiteral("d%1/.upd-a%2.part").arg(i % 4).arg(i, 5, 10, QChar('0'));
                xml += (i / 9000) % 2 == 0 ? entry(name, md5Of(bytes))
                                           : QStringLiteral("<remove path=\"%1\" md5=\"%2\"/>")
                                                 .arg(name, md5Of(bytes));
                reserved.append(name);
            }
        }
        xml += entry("d0/f18", md5Of("d0/f18")); // up to date, as listed last
        // Entries, stale files and notes are all expected in path order. The reserved names are
        // left unsorted, since they are reported in the document's order.
        std::sort(paths.begin(), paths.end());
        std::sort(expectedFiles.begin(), expectedFiles.end());
        std::sort(ignored.begin(), ignored.end());

        const ManifestReading reading = readManifest(files(xml), install.path());
        QVERIFY(reading);
        QCOMPARE(reading.entries.keys(), paths);
        QCOMPARE(reading.reservedPaths, reserved);
        // The two entries for this file stand near the start and at the very end of the document,
        // so the last must win even when they are read in different ranges.
        QCOMPARE(reading.entries.value("d0/f18").md5, md5Of("d0/f18"));
        QCOMPARE(reading.entries.value("d3/f99").md5, md5Of("d3/f99"));

        const StaleFiles stale = staleFiles(reading, Installation(install.path()));
        QStringList listed, withLocalDigest;
        for (const PlannedFile &file : stale.files) {
            listed.append(file.entry.path);
            QCOMPARE(file.relative, file.entry.path);
            // A local digest is present only where a file was there to be read; a missing file has
            // none. All differing files hold "old", so one digest fits them all.
            if (!file.localMd5.isEmpty()) {
                QCOMPARE(file.localMd5, md5Bytes("old"));
                withLocalDigest.append(file.entry.path);
            }
        }
        std::sort(differing.begin(), differing.end());
        QCOMPARE(listed, expectedFiles);
        QCOMPARE(withLocalDigest, differing);
        // One note for each entry under d5, in path order. These entries appear neither among the
        // stale files nor as an error of the whole reading.
        QCOMPARE(stale.notes.size(), ignored.size());
        for (int i = 0; i < ignored.size(); ++i)
            QVERIFY2(stale.notes[i].startsWith(ignored[i] + " is ignored: a link"),
                     qPrintable(stale.notes[i]));
    }

    void listedEntryCarriesTheManifestDigest()
    {
        QTemporaryDir install;
        TestServer server;
        server.serve("/m.xml", files(entry("x.bin", "abcdef0123456789abcdef0123456789")));
        UpdateChecker checker(server.url("/m.xml"), install.path());
        QVERIFY(checker.check());
        QCOMPARE(checker.updateList(), (UpdateList{{"x.bin", "ABCDEF0123456789ABCDEF0123456789"}}));
    }

    // The optional sha256 and size attributes: read where well formed; where present but
    // malformed, the entry is unusable like one without md5. A later entry replaces an earlier one
    // whole.
    void optionalAttributes_data()
    {
        // Absent values are expected as an empty sha256, -1 for the size and -1 for the mode. Each
        // row has x.bin as its only path, so an unusable entry leaves nothing and the whole
        // manifest is refused.
        QTest::addColumn<QString>("entries");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<QString>("sha256");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<int>("mode");
        const QString md5 = "md5=\"00112233445566778899AABBCCDDEEFF\"";
        const QString hex = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
        const auto file = [&](const QString &attributes) {
            return "<file path=\"x.bin\" " + md5 + " " + attributes + "/>";
        };
        // clang-format off
        QTest::newRow("neither") << file("") << true << QString() << qint64(-1) << -1;
        QTest::newRow("both, either case") << file("sha256=\"" + hex + "\" size=\"1234\"") << true << hex.toUpper() << qint64(1234) << -1;
        // Zero is a real size and must stay distinct from -1, which means that no size was given.
        QTest::newRow("size 0") << file("size=\"0\"") << true << QString() << qint64(0) << -1;
        QTest::newRow("sha256 too short") << file("sha256=\"" + hex.left(63) + "\"") << false << QString() << qint64(-1) << -1;
        QTest::newRow("sha256 not hex") << file("sha256=\"" + hex.left(63) + "g\"") << false << QString() << qint64(-1) << -1;
        QTest::newRow("sha256 empty") << file("sha256=\"\"") << false << QString() << qint64(-1) << -1;
        QTest::newRow("size negative") << file("size=\"-1\"") << false << QString() << qint64(-1) << -1;
        QTest::newRow("size with blanks") << file("size=\" 12\"") << false << QString() << qint64(-1) << -1;
        QTest::newRow("size with exponent") << file("size=\"1e3\"") << false << QString() << qint64(-1) << -1;
        QTest::newRow("size empty") << file("size=\"\"") << false << QString() << qint64(-1) << -1;
        QTest::newRow("size past 64 bits") << file("size=\"99999999999999999999\"") << false << QString() << qint64(-1) << -1;
        // Nothing carries over from the first entry: its sha256 and size are gone, not merged into
        // the second.
        QTest::newRow("later entry without them") << file("sha256=\"" + hex + "\" size=\"5\"") + file("") << true << QString() << qint64(-1) << -1;
        QTest::newRow("mode") << file("mode=\"755\"") << true << QString() << qint64(-1) << 0755;
        // The digits are octal and only the lower nine permission bits are kept: 04750 & 0777 is
        // 0750, which drops the set-user-ID bit.
        QTest::newRow("mode of four digits, masked") << file("mode=\"4750\"") << true << QString() << qint64(-1) << 0750;
        QTest::newRow("mode not octal") << file("mode=\"758\"") << false << QString() << qint64(-1) << -1;
        QTest::newRow("mode too long") << file("mode=\"00755\"") << false << QString() << qint64(-1) << -1;
        QTest::newRow("mode empty") << file("mode=\"\"") << false << QString() << qint64(-1) << -1;
        QTest::newRow("later entry without mode") << file("mode=\"700\"") + file("") << true << QString() << qint64(-1) << -1;
        // clang-format on
    }

    void optionalAttributes()
    {
        QFETCH(QString, entries);
        QFETCH(bool, usable);
        QFETCH(QString, sha256);
        QFETCH(qint64, size);
        QFETCH(int, mode);
        const ManifestReading reading = readManifest(files(entries), "/opt/app");
        QCOMPARE(bool(reading), usable);
        // In unusable rows the remaining columns are placeholders; there is no entry to compare
        // them with.
        if (usable)
            QCOMPARE(reading.entries.value("x.bin"),
                     UpdateEntry("x.bin", "00112233445566778899AABBCCDDEEFF", sha256, size, mode));
    }

    void failedFetch_data()
    {
        QTest::addColumn<int>("status");
        // clang-format off
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
        QTest::newRow("204") << 204;
        // clang-format on
    }

    void failedFetch()
    {
        QFETCH(int, status);
        QTemporaryDir install;
        TestServer server;
        TestServer::Reply reply;
        reply.status = status;
        // A usable manifest naming a file that the empty installation lacks: a checker that read
        // an error reply's body would succeed and list a.txt.
        reply.body = files(entry("a.txt", md5Of(alpha))).toStdString();
        server.serve("/m.xml", reply);
        UpdateChecker checker(server.url("/m.xml"), install.path());
        QVERIFY(!checker.check());
        QVERIFY(checker.updateList().isEmpty());
    }

    void digest_data()
    {
        QTest::addColumn<QByteArray>("content");
        // clang-format off
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("short") << QByteArray("abc");
        // The sizes stand on either side of 65536 bytes, where a read loop may lose or repeat a
        // piece. The zero bytes in the last row also show that data is handled by length, not as
        // text.
        QTest::newRow("exactly one buffer") << QByteArray(65536, 'x');
        QTest::newRow("one byte over a buffer") << QByteArray(65537, 'y');
        QTest::newRow("several buffers") << QByteArray(5 * 65536 + 17, '\0');
        // clang-format on
    }

    void digest()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        writeFile(dir.filePath("f"), content);
        os::FileStamp stamp;
        stamp = qtos::stampOf(dir.filePath("f")).value();
        // The digest read in pieces from disk must equal that of the same bytes hashed in memory.
        QCOMPARE(digestText(stampedFileMd5(dir.filePath("f"), stamp)), md5Of(content));
    }

    // Only the regular file the stamp describes is read: whatever stands at its name by the time
    // it is opened (another file, a link to it, a FIFO, a folder) gives no digest, and never waits.
    void digestOfWhatIsNotTheStampedFile()
    {
        QTemporaryDir dir;
        const QString f = dir.filePath("f"), other = dir.filePath("other");
        writeFile(f, alpha);
        // Both files hold the same bytes, so a digest wrongly given for one in place of the other
        // could not be noticed by its value; only an empty result shows that the stamp was
        // checked.
        writeFile(other, alpha);
        os::FileStamp stamp, otherStamp, folderStamp;
        stamp = qtos::stampOf(f).value();
        otherStamp = qtos::stampOf(other).value();
        folderStamp = qtos::stampOf(dir.path()).value();
        QCOMPARE(stampedFileMd5(f, otherStamp), QByteArray());
        QCOMPARE(stampedFileMd5(dir.filePath("missing"), stamp), QByteArray());
        // The stamp is the folder's own, so it matches; the refusal must come from its not being a
        // regular file.
        QCOMPARE(stampedFileMd5(dir.path(), folderStamp), QByteArray());
        QVERIFY(QFile::link(f, dir.filePath("link")));
        // The stamp is that of the link's target. An open that followed the link would find a
        // matching file and give a digest.
        QCOMPARE(stampedFileMd5(dir.filePath("link"), stamp), QByteArray());
        // No process writes to this FIFO, so an ordinary blocking open for reading would hang the
        // test instead of failing it.
        QVERIFY(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600) == 0);
        os::FileStamp fifoStamp;
        fifoStamp = qtos::stampOf(dir.filePath("fifo")).value();
        QCOMPARE(stampedFileMd5(dir.filePath("fifo"), fifoStamp), QByteArray());
        QVERIFY(!fileDigests(dir.filePath("fifo")));
        // The same bytes written again are another stamp: the file may have changed between.
        QTest::qWait(20);
        // Path and length stay the same. The pause before this write lets the file time move on,
        // since two writes in quick succession can receive the same time from the file system.
        writeFile(f, alpha);
        QCOMPARE(stampedFileMd5(f, stamp), QByteArray());
        // Ties md5Of to the well-known MD5 of empty input, in upper case. The other tests take
        // their expected digests from md5Of, so an error there could otherwise go unseen.
        QCOMPARE(md5Of(QByteArray()), QStringLiteral("D41D8CD98F00B204E9800998ECF8427E"));
    }

private:
    // Built with the test object, before the first test runs, and destroyed after the last, so it
    // outlives every checker created in the tests.
    CurlGlobal m_curl;
};

// Runs the tests under QCoreApplication, so no display is needed. Because the class with Q_OBJECT
// is declared in a .cpp file, the moc output has to be included after it.
QTEST_GUILESS_MAIN(CheckerTest)
#include "tst_checker.moc"
