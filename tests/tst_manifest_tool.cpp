/*
 * Runs the manifest tool as a separate process over small release trees in temporary folders and
 * judges it by exit code, stdout, stderr and the files it leaves. Manifests it writes are mostly
 * read back through the updater's own readManifest and readRelease, so the tests check agreement
 * between writer and reader rather than exact XML. Some tests go further and bring in the real
 * updater program, an in-process UpdateChecker, a local HTTP server, minisign or strace. Exit code
 * 0 stands for success, 1 for a release tree or install at fault, and 2 for arguments, notes,
 * signatures or manifests that cannot be used. Trees are built afresh inside each test that needs
 * one, so the tests do not depend on their order.
 */
#include "Programs.h"
#include "TestFiles.h"
#include "TestServer.h"

#include "update/check/ReleaseReading.h"
#include "update/check/UpdateChecker.h"
#include "update/manifest/Manifest.h"
#include "update/net/CurlGlobal.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>
#include <fcntl.h>
#include <pugixml.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs the tool to its end and returns its exit code and both output streams. The limit of 60000
// ms is there so that a hanging tool fails one test instead of blocking the whole run.
ProgramRun tool(const QStringList &arguments)
{
    ProgramOptions options;
    options.timeoutMs = 60000;
    return runProgram(QStringLiteral(TOOL_BINARY), arguments, options);
}

// One name that needs escaping in XML (the ampersand, quotes and angle brackets) and in a URL (the
// spaces and non-ASCII characters). It goes through fromUtf8 because the literal holds multi-byte
// characters.
const QString oddName = QString::fromUtf8("a b & 'single' \"double\" <中文>.txt");

// A release with nested directories, an awkward name, an empty file and a program.
void makeRelease(const QString &root)
{
    // The content is 9 bytes long and the permissions below come to 0750.
    // writesWhatTheUpdaterReads compares both numbers, so a change here has to be made there too.
    writeFile(root + "/app", "binary v2");
    QFile::setPermissions(root + "/app", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                             QFile::ReadGroup | QFile::ExeGroup);
    writeFile(root + "/empty", QByteArray());
    // Owner read and write plus read for others is 0604, a mode that a usual umask does not
    // produce. An entry with this mode shows that it was read from the file and not filled in from
    // a default.
    QFile::setPermissions(root + "/empty", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    writeFile(root + "/lib/deep/core.so", "core");
    writeFile(root + "/" + oddName, "odd");
    // The capital Z (0x5A) sorts before the lower-case a (0x61), so this file comes first in the
    // expected lists of paths. A sort that ignored case would put it last.
    writeFile(root + "/Zebra.txt", "sorted before lower case");
}

// Serves every file below root under /files/, and the manifest at /update.xml.
void serveTree(TestServer &server, const QString &root, const QByteArray &manifest)
{
    // Hidden files are asked for explicitly because the iterator would otherwise skip names that
    // start with a dot. Directories are walked but not returned themselves.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The path is registered as it stands on disk, relative to root and without
        // percent-encoding.
        server.serve("/files/" + QDir(root).relativeFilePath(path).toStdString(), readFile(path));
    }
    server.serve("/update.xml", manifest);
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data runs before the slot it
// is named after, which is then run once for each row and fetches the columns by name, so the
// names in addColumn and QFETCH must agree. QCOMPARE and QVERIFY return from the enclosing
// function when they fail, so later steps can rely on earlier ones having passed.
class ManifestToolTest : public QObject {
    Q_OBJECT

private slots:

    // Without --output the manifest goes to stdout, so run.out is parsed directly. The same text
    // is then used three ways: read by the plain reader, compared with a second run, and handed
    // back to the tool's --verify.
    void writesWhatTheUpdaterReads()
    {
        QTemporaryDir release;
        makeRelease(release.path());
        // The message holds characters that XML must escape and the version holds a non-ASCII
        // letter, so both the escaping and the encoding have to survive the round trip.
        const ProgramRun run =
            tool({release.path(), "--message", "Version 2 & more <b>", "--version", "2.0.1 β"});
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.out.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));

        const ManifestReading reading = readManifest(run.out, release.path());
        QVERIFY(reading);
        QCOMPARE(reading.entries.keys(),
                 (QStringList{"Zebra.txt", "a b & 'single' \"double\" <中文>.txt", "app", "empty",
                              "lib/deep/core.so"}));
        QCOMPARE(reading.entries.value("app").md5, md5Of("binary v2"));
        QCOMPARE(reading.entries.value("empty").md5, md5Of(QByteArray()));
        // The last two values are the size in bytes and the Unix mode that makeRelease gave the
        // file.
        QCOMPARE(reading.entries.value("app"),
                 UpdateEntry("app", md5Of("binary v2"), sha256Of("binary v2"), 9, 0750));
        // An empty file is published like any other, with size 0 and the digests of no bytes at
        // all.
        QCOMPARE(reading.entries.value("empty"),
                 UpdateEntry("empty", md5Of(QByteArray()), sha256Of(QByteArray()), 0, 0604));
        // Readable by a keyed updater too: every file lists its sha256.
        QVERIFY(readRelease(run.out, release.path(), true, "the output"));
        QCOMPARE(reading.message, QStringLiteral("Version 2 & more <b>"));
        QCOMPARE(reading.version, QString::fromUtf8("2.0.1 β"));
        QVERIFY(run.err.isEmpty()); // no progress line when stderr is not a terminal

        // Two runs over the same tree give the same bytes.
        QCOMPARE(
            tool({release.path(), "--message", "Version 2 & more <b>", "--version", "2.0.1 β"}).out,
            run.out);
        // --verify names the version it read.
        QTemporaryDir work;
        writeFile(work.filePath("update.xml"), run.out);
        const ProgramRun verify = tool({"--verify", work.filePath("update.xml"), release.path()});
        // The two escaped bytes are the UTF-8 form of the Greek beta, since stderr is compared
        // here as raw bytes.
        QVERIFY2(verify.err.contains("the release is version 2.0.1 \xce\xb2"),
                 verify.err.constData());
    }

    // --notes: the file's text in the manifest as the updater reads it, Markdown for a .md file;
    // --verify says so. Notes that are not UTF-8 or too long for the updater are refused.
    void notesAreWrittenAsTheUpdaterReadsThem_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("written");
        // Besides markup, the text holds the sequence that ends a CDATA section, which would cut
        // the notes short if it were copied into one unchanged. It is plain ASCII, which the
        // character count in the test below depends on.
        const QByteArray markdown = "# 2.0\n\n- fixes *printing* & <b>more</b>\n]]> once\n";
        QTest::newRow("Markdown") << "notes.md" << markdown << true;
        QTest::newRow("plain text") << "notes.txt" << QByteArray("just text\n") << true;
        // The byte 0xE9 opens a three-byte sequence in UTF-8, and here nothing follows it, so the
        // text cannot be decoded.
        QTest::newRow("not UTF-8") << "notes.txt" << QByteArray("caf\xe9") << false;
        // One byte over the limit. The text is ASCII, so it is too long whether bytes or
        // characters are counted.
        QTest::newRow("too long") << "notes.md" << QByteArray(maxReleaseNotes + 1, 'x') << false;
    }

    // Rows that are refused must leave stdout empty, so that a redirected run cannot leave half a
    // manifest. Rows that are written are read back and compared with the whole original text,
    // final line feed included, and then checked once more through --verify.
    void notesAreWrittenAsTheUpdaterReadsThem()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, text);
        QFETCH(bool, written);
        QTemporaryDir release, work;
        makeRelease(release.path());
        writeFile(work.filePath(name), text);
        const ProgramRun run = tool({release.path(), "--notes", work.filePath(name)});
        QCOMPARE(run.exitCode, written ? 0 : 2);
        if (!written) {
            QVERIFY(run.out.isEmpty());
            QVERIFY2(run.err.contains("must be UTF-8 of at most"), run.err.constData());
            return;
        }
        const ManifestReading reading = readManifest(run.out, release.path());
        QVERIFY(reading);
        QCOMPARE(reading.notes, QString::fromUtf8(text));
        // The file name's extension alone decides the format; the content is not consulted in what
        // the test expects.
        QCOMPARE(reading.notesMarkdown, name.endsWith(".md"));
        writeFile(work.filePath("update.xml"), run.out);
        const ProgramRun verify = tool({"--verify", work.filePath("update.xml"), release.path()});
        // text.size() counts bytes while the message counts characters. The two agree because the
        // rows that get this far are ASCII.
        QVERIFY2(verify.err.contains(QStringLiteral("the release has notes of %1 characters, in %2")
                                         .arg(text.size())
                                         .arg(name.endsWith(".md") ? "Markdown" : "plain text")
                                         .toUtf8()),
                 verify.err.constData());
    }

    // A version the updater would not show is never written.
    void aVersionTheUpdaterWouldDropIsRefused_data()
    {
        QTest::addColumn<QString>("version");
        QTest::newRow("a control character") << "2.0\t1";
        QTest::newRow("surrounding spaces") << " 2.0.1";
        // One character more than the 64 that are allowed.
        QTest::newRow("65 characters") << QString(65, '9');
    }

    void aVersionTheUpdaterWouldDropIsRefused()
    {
        QFETCH(QString, version);
        QTemporaryDir release;
        makeRelease(release.path());
        const ProgramRun run = tool({release.path(), "--version", version});
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.out.isEmpty());
        // The three rows share this message, including the two whose fault is a character and not
        // the length.
        QVERIFY2(run.err.contains("--version takes at most 64 characters"), run.err.constData());
    }

    // Publishes a tree, installs a copy and compares three judges of it: the updater program,
    // UpdateChecker in this process and the tool's --verify. They must agree first on an install
    // that is up to date and then on one with two known differences.
    void theRealUpdaterAgrees()
    {
        QTemporaryDir release;
        makeRelease(release.path());
        const QString manifestPath = release.filePath("update.xml");
        QCOMPARE(tool({release.path(), "--output", manifestPath}).exitCode, 0);
        const QByteArray manifest = readFile(manifestPath);
        QVERIFY(!manifest.contains("update.xml")); // the output is not part of the release

        TestServer server;
        // The server takes its contents when this runs, so the manifest has to be written before
        // it. The release folder must stay unchanged from here on for the manifest to describe
        // what is served.
        serveTree(server, release.path(), manifest);
        QTemporaryDir install;
        // The trailing "/." copies the folder's contents, dot files included, and -a keeps the
        // modes that the manifest records. The manifest is copied along with them, so it is
        // removed on the next line.
        QVERIFY(QProcess::execute("cp", {"-a", release.path() + "/.", install.path()}) == 0);
        QFile::remove(install.filePath("update.xml"));
        const QStringList arguments{"WebXmlPath:" + server.url("/update.xml"),
                                    "WebPath:" + server.url("/files"), "OutPath:" + install.path(),
                                    "ReStart:app"};
        QCOMPARE(runProgram(updaterBinary(), arguments, {install.path()}).exitCode, 0);
        QCOMPARE(tool({"--verify", manifestPath, install.path()}).exitCode, 0);

        // One file altered, one removed: the updater and --verify list exactly those.
        writeFile(install.filePath(oddName), "changed");
        QFile::remove(install.filePath("lib/deep/core.so"));
        UpdateChecker checker(server.url("/update.xml"), install.path());
        QVERIFY(checker.check());
        QStringList stale;
        // The order matters for the comparison below: the odd name starts with "a" and so comes
        // before "lib/deep/core.so".
        for (const UpdateEntry &e : checker.updateList())
            stale << e.path;
        QCOMPARE(stale, (QStringList{oddName, "lib/deep/core.so"}));

        const ProgramRun verify = tool({"--verify", manifestPath, install.path()});
        QCOMPARE(verify.exitCode, 1);
        // --verify prints one stale path per line on stdout, and exit code 1 says that there are
        // some. The explanations go to stderr, so stdout can be compared as a plain list.
        QCOMPARE(QString::fromUtf8(verify.out).split('\n', Qt::SkipEmptyParts), stale);
        // The manifest may also be named by URL. Where it came from must not change the result.
        const ProgramRun overHttp = tool({"--verify", server.url("/update.xml"), install.path()});
        QCOMPARE(overHttp.exitCode, 1);
        QCOMPARE(overHttp.out, verify.out);
    }

    // With a key, --verify checks the signature as a keyed updater would, and each sha256.
    void verifyWithAPublicKey_data()
    {
        // An empty signer leaves the manifest unsigned. The public key used is that of "first" in
        // every row, so "second" gives a valid signature by the wrong key. A signature that is not
        // accepted gives 2, while a file that differs under an accepted signature gives 1.
        QTest::addColumn<QString>("signer");
        QTest::addColumn<bool>("keyAsFile");
        QTest::addColumn<bool>("forgedSha256");
        QTest::addColumn<int>("exitCode");
        // clang-format off
        QTest::newRow("signed, key file") << "first" << true << false << 0;
        QTest::newRow("signed, key text") << "first" << false << false << 0;
        QTest::newRow("signed by another key") << "second" << true << false << 2;
        QTest::newRow("unsigned") << "" << true << false << 2;
        QTest::newRow("a file whose sha256 differs though its md5 matches") << "first" << true << true << 1;
        // clang-format on
    }

    void verifyWithAPublicKey()
    {
        QFETCH(QString, signer);
        QFETCH(bool, keyAsFile);
        QFETCH(bool, forgedSha256);
        QFETCH(int, exitCode);
        QTemporaryDir release;
        makeRelease(release.path());
        const QString manifestPath = release.filePath("update.xml");
        QCOMPARE(tool({release.path(), "--output", manifestPath}).exitCode, 0);
        // The digest is swapped before the signing step, so the signature covers the altered
        // manifest and is accepted. The md5 of the file still matches, which leaves the sha256 as
        // the one thing that can expose the difference. The replacement needs sha256Of to spell
        // the digest as the manifest does; otherwise nothing would change and the row would end
        // with 0.
        if (forgedSha256) {
            QByteArray manifest = readFile(manifestPath);
            manifest.replace(sha256Of("binary v2").toUtf8(), sha256Of("forged").toUtf8());
            writeFile(manifestPath, manifest);
        }
        const QString keys = QStringLiteral(TEST_KEY_DIR);
        // minisign puts the signature beside the manifest, under the same name with .minisig
        // added, which is where --verify has to find it.
        if (!signer.isEmpty())
            QCOMPARE(runProgram("minisign",
                                {"-S", "-s", keys + "/" + signer + ".key", "-m", manifestPath})
                         .exitCode,
                     0);
        const QString pub = keys + "/first.pub";
        // A minisign public key file has a comment on its first line and the key on its second, so
        // index 1 is the bare key text.
        const QString key = keyAsFile ? pub : QString::fromLatin1(readFile(pub).split('\n').at(1));

        const ProgramRun run =
            tool({"--verify", manifestPath, release.path(), "--public-key", key});
        QCOMPARE(run.exitCode, exitCode);
        if (forgedSha256)
            QCOMPARE(run.out, QByteArray("app\n"));
    }

    // --verify --public-key names the signing time and the expiry, and refuses, as an updater
    // does, a signature past its expiry.
    void verifyNamesTheSignaturesTimes()
    {
        QTemporaryDir release;
        makeRelease(release.path());
        const QString manifestPath = release.filePath("update.xml");
        QCOMPARE(tool({release.path(), "--output", manifestPath}).exitCode, 0);
        const QString keys = QStringLiteral(TEST_KEY_DIR);
        // The -t text is the trusted comment, which the signature covers. Signing again replaces
        // the .minisig file, so each call sets the times that the next --verify sees.
        const auto signWith = [&](const QString &comment) {
            QCOMPARE(runProgram("minisign", {"-S", "-s", keys + "/first.key", "-m", manifestPath,
                                             "-t", comment})
                         .exitCode,
                     0);
        };
        const QStringList verify{"--verify", manifestPath, release.path(), "--public-key",
                                 keys + "/first.pub"};
        // The expiry lies at the start of 2100, so this half of the test passes until then. The
        // extra app field must not disturb the reading of the two times.
        signWith("timestamp:1800000000 expires:4102444800 app:demo.app");
        ProgramRun run = tool(verify);
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.contains("signed at 2027-01-15T08:00:00Z (timestamp:1800000000), "
                                  "expires at 2100-01-01T00:00:00Z (expires:4102444800)"),
                 run.err.constData());
        // 2000 seconds after the epoch is 33 minutes and 20 seconds past midnight, which gives the
        // time in the message below. An expired signature ends with 2, like one that does not
        // match.
        signWith("timestamp:1000 expires:2000");
        run = tool(verify);
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains("expired at 1970-01-01T00:33:20Z (expires:2000)"),
                 run.err.constData());
    }

    // The README's publish-and-sign steps, run for a second release in the same folder: the
    // manifest and its signature from the first run are never published as release files, even
    // with an --exclude that names something else.
    void aSecondRunLeavesOutTheManifestAndItsSignature()
    {
        QTemporaryDir release;
        makeRelease(release.path());
        const QString manifestPath = release.filePath("update.xml");
        const QString key = QStringLiteral(TEST_KEY_DIR) + "/first.key";
        // After the first pass the folder holds update.xml and update.xml.minisig, so the second
        // pass is the one that could pick them up. Only its manifest is read afterwards. The
        // exclude pattern matches nothing in this tree; it is there to show that giving one does
        // not switch off the built-in exclusions.
        for (int run = 0; run < 2; ++run) {
            QCOMPARE(
                tool({release.path(), "--output", manifestPath, "--exclude", "*.pdb"}).exitCode, 0);
            QCOMPARE(runProgram("minisign", {"-S", "-s", key, "-m", manifestPath}).exitCode, 0);
        }
        const ManifestReading reading = readManifest(readFile(manifestPath), "/opt/app");
        QVERIFY(reading);
        QVERIFY(!reading.entries.contains("update.xml"));
        QVERIFY(!reading.entries.contains("update.xml.minisig"));
        QVERIFY(tool({"--help"}).out.contains("FILE.minisig"));
    }

    void excludes()
    {
        QTemporaryDir release;
        makeRelease(release.path());
        writeFile(release.filePath("app.pdb"), "symbols");
        writeFile(release.filePath("lib/deep/x.pdb"), "symbols");
        writeFile(release.filePath("docs/drafts/a.txt"), "draft");
        writeFile(release.filePath("docs/final.txt"), "final");
        // Three kinds of pattern are covered. "*.pdb" matches at the top and in lib/deep,
        // "docs/drafts" takes out everything below that directory, and "empty" names a single
        // file. docs/final.txt must stay, which shows that excluding a subdirectory does not take
        // its parent.
        const ProgramRun run = tool({release.path(), "--exclude", "*.pdb", "--exclude",
                                     "docs/drafts", "--exclude", "empty"});
        QCOMPARE(run.exitCode, 0);
        const ManifestReading reading = readManifest(run.out, release.path());
        QVERIFY(reading.entries.contains("docs/final.txt"));
        QVERIFY(reading.entries.contains("app"));
        for (const char *gone : {"app.pdb", "lib/deep/x.pdb", "docs/drafts/a.txt", "empty"})
            QVERIFY2(!reading.entries.contains(QString::fromUtf8(gone)), gone);
    }

    void entriesNoClientCouldUse_data()
    {
        // kind tells the test what to create: a keyword for a special case, or "name:" or "bytes:"
        // followed by a path inside the release. reported is the text that must appear in stderr,
        // with unprintable bytes written out as visible escapes.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reported");
        // clang-format off
        QTest::newRow("FIFO") << "fifo" << "pipe: not a regular file";
        QTest::newRow("broken link") << "broken" << "dangling: broken symbolic link";
        QTest::newRow("link leaving the tree") << "escape" << "passwd: symbolic link leaves";
        QTest::newRow("backslash in a name") << "backslash" << "a\\b.txt: the name contains a backslash";
        // build/lib is visited before the real lib, so the tool cannot rely on having met the
        // directory before the link to it.
        QTest::newRow("link to a directory before the directory") << "dirlink" << "build/lib: a link to a directory, which is not followed: clients receive files, not links";
        QTest::newRow("link to the tree itself") << "loop" << "lib/loop: a link to a directory";
        QTest::newRow("the updater's journal") << "name:.upd-journal" << ".upd-journal: the updater keeps this name";
        QTest::newRow("a staged name") << "name:lib/.upd-abc123.part" << "lib/.upd-abc123.part: the updater keeps";
        // Windows ignores letter case and a trailing dot in file names, so there this name would
        // open the same file as .upd-lock.
        QTest::newRow("a name Windows reads as the lock") << "name:.UPD-LOCK." << ".UPD-LOCK.: the updater keeps";
        // The literal is split after \xe9 because the "c" that follows is a hexadecimal digit and
        // would otherwise be taken into the escape.
        QTest::newRow("a name that is not UTF-8, in a folder") << QString::fromLatin1("bytes:lib/lib\xe9" "cran.so") << "lib/lib\\xe9cran.so: the name is not valid UTF-8";
        QTest::newRow("a name that is not UTF-8, at the top") << QString::fromLatin1("bytes:bad\xff.dat") << "bad\\xff.dat: the name is not valid UTF-8";
        // Printed raw, this sequence would clear the terminal, so the report has to show the
        // escape byte as text.
        QTest::newRow("a name with an escape") << "name:a\x1b[2Jb" << "a\\x1b[2Jb: the name holds a control character";
        // Printed raw, the line feed would break the report in two and make the rest of the name
        // look like a message of its own.
        QTest::newRow("a name with a line feed") << "name:c\nupdater: d" << "c\\x0aupdater: d: the name holds a control character";
        // clang-format on
    }

    void entriesNoClientCouldUse()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reported);
        QTemporaryDir release;
        makeRelease(release.path());
        // Creates the one bad entry next to an otherwise good release. The prefixes are cut off by
        // length, 5 for "name:" and 6 for "bytes:". Raw bytes go through open() because a QString
        // path cannot carry a name that is not valid UTF-8. The "backslash" row has no branch of
        // its own and falls through to the last one, so a new keyword without a branch would
        // silently test that case instead.
        if (kind == "fifo")
            QCOMPARE(mkfifo(QFile::encodeName(release.filePath("pipe")).constData(), 0644), 0);
        else if (kind == "broken")
            QVERIFY(QFile::link(release.filePath("nowhere"), release.filePath("dangling")));
        else if (kind == "escape")
            QVERIFY(QFile::link("/etc/passwd", release.filePath("passwd")));
        else if (kind == "dirlink")
            QVERIFY(QDir().mkpath(release.filePath("build")) &&
                    QFile::link("../lib", release.filePath("build/lib")));
        else if (kind == "loop")
            QVERIFY(QFile::link(release.path(), release.filePath("lib/loop")));
        else if (kind.startsWith("name:"))
            writeFile(release.filePath(kind.mid(5)), "x");
        else if (kind.startsWith("bytes:")) // the name's characters stand for bytes 0 to 255
            QVERIFY(::close(::open(QFile::encodeName(release.path()) + '/' + kind.mid(6).toLatin1(),
                                   O_CREAT | O_WRONLY, 0644)) == 0);
        else
            writeFile(release.filePath("a\\b.txt"), "x");

        // The output folder is made beforehand, so that a missing folder cannot be the reason why
        // no manifest appears.
        const QString output = release.filePath("out/update.xml");
        QDir().mkpath(release.filePath("out"));
        const ProgramRun run = tool({release.path(), "--output", output});
        // One unusable entry fails the whole run. The good files around it do not lead to a
        // partial manifest.
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(reported.toUtf8()), run.err.constData());
        QVERIFY(!QFileInfo::exists(output));
    }

    // A file whose reading fails part-way would be published with the digest of a prefix.
    void fileUnreadableToItsEndIsRefused()
    {
        QTemporaryDir release;
        makeRelease(release.path());
        const QString victim = release.filePath("big.bin");
        // The file must take more than one read, since the fault is injected into the second one.
        writeFile(victim, QByteArray(300000, 'b')); // several reads of the hashing buffer
        const QString output = release.filePath("update.xml");
        // The second read of that one file fails; every other file reads normally.
        const ProgramRun run = runProgram("strace",
                                          {"-f", "-o", "/dev/null", "-P", victim, "-e",
                                           "trace=pread64", "-e", "inject=pread64:error=EIO:when=2",
                                           TOOL_BINARY, release.path(), "--output", output},
                                          tracedOptions());
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("big.bin: cannot be read to its end"), run.err.constData());
        QVERIFY(!QFileInfo::exists(output));
    }

    void fileLinksInsideTheTreeArePublishedAsTheirContent()
    {
        QTemporaryDir release;
        makeRelease(release.path());
        // The link points to a file inside the tree, so it is published under its own name with
        // the digest of its target. Links to directories and links out of the tree are refused in
        // entriesNoClientCouldUse.
        QVERIFY(QFile::link(release.filePath("app"), release.filePath("app-link")));
        const ProgramRun run = tool({release.path()});
        QCOMPARE(run.exitCode, 0);
        const ManifestReading reading = readManifest(run.out, release.path());
        QCOMPARE(reading.entries.value("app-link").md5, md5Of("binary v2"));
    }

    // An old tree's files that the new one lacks are taken back, one entry per distinct content;
    // never what --exclude leaves out, an empty file, the tool's encodings or the old manifest.
    void olderTreesGiveRemovals()
    {
        QTemporaryDir v0, v1, v2, served;
        // The three trees start out equal, so the files of makeRelease are present in the new one
        // and must not turn up as removals.
        for (const QTemporaryDir *tree : {&v0, &v1, &v2})
            makeRelease(tree->path());
        // plugins/old.so has different content in v0 and v1, so it needs two digests under one
        // path. gone.txt exists in v0 alone.
        writeFile(v0.filePath("plugins/old.so"), "plugin v0");
        writeFile(v0.filePath("gone.txt"), "gone");
        writeFile(v1.filePath("plugins/old.so"), "plugin v1");
        writeFile(v1.filePath("conf/default.ini"), "the publisher's defaults");
        // From here to the stale encoding, v1 gets the files that must not become removals: an
        // empty one, an old manifest with its signature, and a leftover encoded form. The last
        // three are recognised by the names given to --output and --encodings-dir in this run.
        writeFile(v1.filePath("blank"), QByteArray());
        writeFile(v1.filePath("update.xml"), "<files/>");
        writeFile(v1.filePath("update.xml.minisig"), "signature");
        writeFile(v1.filePath("updater-encodings/stale.zst"), "an old encoding");
        // A file whose content changed is still part of the release, so it is an update and not a
        // removal.
        writeFile(v2.filePath("app"), "binary v3");
        const QString output = v2.filePath("update.xml");
        const QStringList arguments{v2.path(),
                                    "--output",
                                    output,
                                    "--delta-from",
                                    v1.path(),
                                    "--previous",
                                    v0.path(),
                                    "--exclude",
                                    "conf",
                                    "--encodings-dir",
                                    served.filePath("updater-encodings")};
        QCOMPARE(tool(arguments).exitCode, 0);
        const QByteArray manifest = readFile(output);
        const ManifestReading reading = readManifest(manifest, "/opt/app");
        QVERIFY(reading);
        QCOMPARE(reading.removals.keys(), (QStringList{"gone.txt", "plugins/old.so"}));
        const QList<RemovedBytes> oldPlugin = reading.removals.value("plugins/old.so");
        QCOMPARE(oldPlugin.size(), 2);
        for (const char *bytes : {"plugin v0", "plugin v1"})
            QVERIFY(oldPlugin.contains(RemovedBytes{md5Of(bytes), sha256Of(bytes)}));
        QVERIFY(reading.emptyRemovals.isEmpty());
        // The last file element must come before the first remove element. If there were no remove
        // element, indexOf would give -1 and the check would fail.
        QVERIFY(manifest.lastIndexOf("<file ") < manifest.indexOf("<remove "));
        QVERIFY(readRelease(manifest, "/opt/app", true, "the output")); // a keyed updater's rules

        // The same trees give the same bytes, with this run's own output now in the new tree.
        QCOMPARE(tool(arguments).exitCode, 0);
        QCOMPARE(readFile(output), manifest);

        // --verify names what an updater would remove, and only that: the person's copy stays.
        QTemporaryDir install;
        QVERIFY(QProcess::execute("cp", {"-a", v2.path() + "/.", install.path()}) == 0);
        // This content is one of the two recorded for the path, so the updater may delete it.
        // gone.txt holds something that no release published, so it is kept and mentioned on
        // stderr only. conf/default.ini equals the old release's file, but --exclude kept it out
        // of the removals.
        writeFile(install.filePath("plugins/old.so"), "plugin v0");
        writeFile(install.filePath("gone.txt"), "changed by the person");
        writeFile(install.filePath("conf/default.ini"), "the publisher's defaults");
        const ProgramRun verify = tool({"--verify", output, install.path()});
        QCOMPARE(verify.exitCode, 1);
        QCOMPARE(verify.out, QByteArray("remove: plugins/old.so\n"));
        QVERIFY2(verify.err.contains("gone.txt"), verify.err.constData());
        QFile::remove(install.filePath("plugins/old.so"));
        // With the one removable file gone the install counts as up to date, although the changed
        // gone.txt is still there.
        QCOMPARE(tool({"--verify", output, install.path()}).exitCode, 0);
    }

    // An earlier manifest's removals are kept only when asked, in its order, each once, and never
    // for a path the new release lists again.
    void removalsOfAnEarlierManifestAreCarriedWhenAsked()
    {
        QTemporaryDir release, old;
        makeRelease(release.path());
        writeFile(old.filePath("two.dll"), "two");
        // Writes one remove element with the md5 in lower case, so the tool has to accept that
        // spelling from an earlier manifest.
        const auto remove = [](const char *path, const QByteArray &bytes) {
            return QStringLiteral("<remove path=\"%1\" md5=\"%2\" sha256=\"%3\"/>")
                .arg(QString::fromUtf8(path), md5Of(bytes).toLower(), sha256Of(bytes));
        };
        // Of these removals x/one.dll and x/three.dll are carried. two.dll is already found in the
        // old tree, app is listed again by the new release, x//one.dll is the same path as
        // x/one.dll once the double slash is folded, and "bad" has no usable digest.
        const QString earlier = "<files><file path=\"app\" md5=\"" + md5Of("binary v1") + "\"/>" +
                                remove("x/one.dll", "one") + remove("two.dll", "two") +
                                remove("app", "binary v0") + remove("x//one.dll", "one") +
                                "<remove path=\"bad\" md5=\"nothex\"/>" +
                                remove("x/three.dll", "three") + "</files>";
        writeFile(old.filePath("earlier.xml"), earlier.toUtf8());
        // Reads the paths straight from the XML, so the order in the document and any repeated
        // path stay visible to the comparisons.
        const auto removalsOf = [](const QByteArray &manifest) {
            QStringList found;
            pugi::xml_document doc;
            doc.load_buffer(manifest.constData(), size_t(manifest.size()));
            for (pugi::xml_node node : doc.child("files").children("remove"))
                found << QString::fromUtf8(node.attribute("path").value());
            return found;
        };

        const ProgramRun plain = tool({release.path(), "--previous", old.path()});
        QCOMPARE(plain.exitCode, 0);
        // Without --carry-from the earlier manifest is just another file of the old tree, so it
        // becomes a removal itself. The next run excludes it by name.
        QCOMPARE(removalsOf(plain.out), (QStringList{"earlier.xml", "two.dll"}));
        const QStringList carry{release.path(),
                                "--previous",
                                old.path(),
                                "--exclude",
                                "earlier.xml",
                                "--carry-from",
                                old.filePath("earlier.xml")};
        const ProgramRun carried = tool(carry);
        QCOMPARE(carried.exitCode, 0);
        QCOMPARE(removalsOf(carried.out), (QStringList{"two.dll", "x/one.dll", "x/three.dll"}));
        // The limit counts carried entries only. two.dll comes from the old tree and stays, and
        // the single place goes to x/one.dll, the first in the earlier manifest.
        QCOMPARE(removalsOf(tool(carry + QStringList{"--carry-limit", "1"}).out),
                 (QStringList{"two.dll", "x/one.dll"}));

        TestServer server;
        server.serve("/earlier.xml", earlier.toUtf8());
        QStringList overHttp = carry;
        // This replaces the value of --carry-from, which therefore has to remain the last item in
        // carry.
        overHttp.last() = server.url("/earlier.xml");
        QCOMPARE(tool(overHttp).out, carried.out);
        overHttp.last() = server.url("/missing.xml");
        const ProgramRun missing = tool(overHttp);
        // An earlier manifest that cannot be fetched stops the run. Going on without it would
        // silently drop the removals that were asked for.
        QCOMPARE(missing.exitCode, 2);
        QVERIFY2(missing.err.contains("--carry-from"), missing.err.constData());
        QVERIFY(missing.out.isEmpty());
    }

    // The tool never writes what an updater would refuse, and says how to stay inside.
    void aManifestPastAnUpdatersBoundIsNotWritten()
    {
        QTemporaryDir release, old;
        makeRelease(release.path());
        writeFile(old.filePath("extra.bin"), "extra");
        QByteArray earlier = "<files><file path=\"app\" md5=\"" + md5Of("v1").toUtf8() + "\"/>";
        const QByteArray digest = md5Of("old").toUtf8();
        // Fills the earlier manifest exactly to the limit. extra.bin from the old tree then adds
        // one more, which makes the 200001 in the message below. The expected text spells the
        // numbers out, so it must follow any change to maxManifestRemovals.
        for (int i = 0; i < maxManifestRemovals; ++i)
            earlier += "<remove path=\"r/" + QByteArray::number(i) + "\" md5=\"" + digest + "\"/>";
        earlier += "</files>";
        writeFile(old.filePath("earlier.xml"), earlier);
        const QString output = release.filePath("update.xml");
        const QStringList arguments{release.path(),
                                    "--previous",
                                    old.path(),
                                    "--exclude",
                                    "earlier.xml",
                                    "--carry-from",
                                    old.filePath("earlier.xml"),
                                    "--output",
                                    output};
        const ProgramRun over = tool(arguments);
        QCOMPARE(over.exitCode, 1);
        QVERIFY2(over.err.contains("200001 removals, more than the 200000") &&
                     over.err.contains("--carry-limit") && over.err.contains("no manifest written"),
                 over.err.constData());
        QVERIFY(!QFileInfo::exists(output));

        // 199999 carried entries and extra.bin make exactly 200000, which shows that the limit
        // itself is still allowed.
        QCOMPARE(tool(arguments + QStringList{"--carry-limit", "199999"}).exitCode, 0);
        const ManifestReading reading = readManifest(readFile(output), "/opt/app");
        QVERIFY(reading);
        QCOMPARE(reading.removals.size(), maxManifestRemovals);
        QVERIFY(reading.removals.contains("extra.bin"));
    }

    // --rollout-start and --rollout-hours write the element the updater reads; one it would read
    // as malformed, or one of the two alone, is never written.
    void rolloutOptions()
    {
        QTemporaryDir release;
        makeRelease(release.path());
        ProgramRun run = tool(
            {release.path(), "--rollout-start", "2026-12-20T09:00:00Z", "--rollout-hours", "72"});
        QCOMPARE(run.exitCode, 0);
        const ManifestReading reading = readManifest(run.out, release.path());
        QCOMPARE(int(reading.rollout.state), int(ManifestRollout::Set));
        QCOMPARE(reading.rollout.hours, 72);
        QCOMPARE(rolloutStartText(reading.rollout.start), QString("2026-12-20T09:00:00Z"));
        QVERIFY(run.out.contains("<rollout start=\"2026-12-20T09:00:00Z\" hours=\"72\""));
        // A start time without the "T" and "Z", a duration of zero hours, and a duration without a
        // start time.
        for (const QStringList &bad :
             {QStringList{"--rollout-start", "2026-12-20 09:00", "--rollout-hours", "72"},
              QStringList{"--rollout-start", "2026-12-20T09:00:00Z", "--rollout-hours", "0"},
              QStringList{"--rollout-hours", "72"}}) {
            run = tool(QStringList{release.path()} + bad);
            QCOMPARE(run.exitCode, 2);
            QCOMPARE(run.out, QByteArray());
        }
    }

    // Hashing and encoding on several threads gives the bytes one thread gives: the manifest and
    // every encoded form.
    void everyCoreGivesTheSameOutput()
    {
        QTemporaryDir old, release, served;
        const QString encodings = served.filePath("updater-encodings");
        // The files grow by 37 lines each, from 400 lines to 1251, so that the work per file
        // differs and threads are likely to finish out of order. The new version of a file only
        // adds a tail to the old one, which makes a patch worthwhile.
        for (int i = 0; i < 24; ++i) {
            QByteArray text;
            for (int line = 0; line < 400 + 37 * i; ++line)
                text += "file " + QByteArray::number(i) + " line " + QByteArray::number(line) +
                        (line % 7 ? " the same words again\n" : " other words\n");
            const QString path = QStringLiteral("d%1/f%2.txt").arg(i % 3).arg(i);
            writeFile(old.filePath(path), text);
            writeFile(release.filePath(path), text + "release 2 of file " + QByteArray::number(i));
        }
        // Everything one run publishes. The encoded forms are keyed by file name, so equality
        // covers their names and number as well as their bytes.
        struct Published {
            int exitCode;
            QByteArray manifest;
            QMap<QString, QByteArray> forms;
            bool operator==(const Published &o) const
            {
                return exitCode == o.exitCode && manifest == o.manifest && forms == o.forms;
            }
        };
        const auto publish = [&](const QString &jobs, const QStringList &more = {}) {
            // The folder is emptied first. Forms left by the previous run would otherwise be
            // counted again, and could hide one that this run failed to write.
            QDir(encodings).removeRecursively();
            const ProgramRun run =
                tool(QStringList{release.path(), "--compress", "--delta-from", old.path(),
                                 "--encodings-dir", encodings, "--jobs", jobs} +
                     more);
            Published published{run.exitCode, run.out, {}};
            for (const QString &name : QDir(encodings).entryList(QDir::Files))
                published.forms.insert(name, readFile(encodings + "/" + name));
            return published;
        };
        // The run with one job is the reference for the others. It is first checked to hold
        // patches and zstd forms, since equal but empty results would prove nothing.
        const Published one = publish("1");
        QCOMPARE(one.exitCode, 0);
        QVERIFY(one.manifest.contains("<patch ") && one.manifest.contains("<zstd "));
        // Two forms for each of the 24 files.
        QCOMPARE(one.forms.size(), 48);
        QVERIFY(publish("4") == one);
        QVERIFY(publish("16") == one);
        // A budget smaller than any file's estimate runs each alone, to the same bytes.
        QVERIFY(publish("16", {"--memory", "1"}) == one);
        QCOMPARE(tool({release.path(), "--jobs", "0"}).exitCode, 2);
        QCOMPARE(tool({release.path(), "--memory", "0"}).exitCode, 2);
        QCOMPARE(tool({release.path(), "--memory", "lots"}).exitCode, 2);
    }

    void helpAndVersion()
    {
        const ProgramRun help = tool({"--help"});
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.startsWith("Usage:\n  updater-manifest RELEASE_DIR"));
        // Alone, --version prints the tool's own version. After a release directory it takes a
        // value, the version of the release, as in writesWhatTheUpdaterReads.
        const ProgramRun version = tool({"--version"});
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.out, QByteArray("updater-manifest " UPDATER_VERSION "\n"));
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        // clang-format off
        QTest::newRow("nothing") << QStringList{} << 2;
        QTest::newRow("unknown option") << QStringList{".", "--frobnicate"} << 2;
        QTest::newRow("option without value") << QStringList{".", "--output"} << 2;
        QTest::newRow("two directories") << QStringList{".", ".."} << 2;
        // The arguments are well formed here and the directory is what fails, hence 1 and not 2.
        QTest::newRow("not a directory") << QStringList{"/nonexistent-release"} << 1;
        QTest::newRow("verify with one argument") << QStringList{"--verify", "m.xml"} << 2;
        QTest::newRow("verify with a key but no value") << QStringList{"--verify", "m.xml", ".", "--public-key"} << 2;
        QTest::newRow("verify with a key that is none") << QStringList{"--verify", "m.xml", ".", "--public-key", "RWQnope"} << 2;
        // With --verify, 1 means that the install differs from the manifest, so a manifest that
        // cannot be read has to give 2 to be told apart.
        QTest::newRow("verify a missing manifest") << QStringList{"--verify", "/nonexistent.xml", "."} << 2;
        QTest::newRow("a carry limit that is no number") << QStringList{".", "--carry-limit", "some"} << 2;
        QTest::newRow("a negative carry limit") << QStringList{".", "--carry-limit", "-1"} << 2;
        QTest::newRow("help") << QStringList{"--help"} << 0;
        // clang-format on
    }

    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QCOMPARE(tool(arguments).exitCode, exitCode);
    }

    void verifyRefusesAnUnusableManifest()
    {
        QTemporaryDir dir;
        // The single entry is unusable twice over: its path leaves the install folder and its md5
        // is not a digest. With it dropped no file is left, and the tool must report that instead
        // of calling the folder up to date.
        writeFile(dir.filePath("bad.xml"), "<files><file path=\"../x\" md5=\"0\"/></files>");
        const ProgramRun run = tool({"--verify", dir.filePath("bad.xml"), dir.path()});
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.err.contains("no valid <file>"));
    }

private:
    // A member, so that it lives as long as the test object and outlasts the UpdateChecker that
    // theRealUpdaterAgrees runs in this process.
    CurlGlobal m_curl;
};

// The guiless main creates a QCoreApplication, so the tests run without a display. The moc file is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(ManifestToolTest)
#include "tst_manifest_tool.moc"
