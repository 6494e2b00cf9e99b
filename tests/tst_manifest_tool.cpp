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
#include <sys/stat.h>

namespace {

ProgramRun tool(const QStringList &arguments)
{
    ProgramOptions options;
    options.timeoutMs = 60000;
    return runProgram(QStringLiteral(TOOL_BINARY), arguments, options);
}

const QString oddName = QString::fromUtf8("a b & 'single' \"double\" <中文>.txt");

// A release with nested directories, an awkward name, an empty file and a program.
void makeRelease(const QString &root)
{
    writeFile(root + "/app", "binary v2");
    QFile::setPermissions(root + "/app", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                             QFile::ReadGroup | QFile::ExeGroup);
    writeFile(root + "/empty", QByteArray());
    QFile::setPermissions(root + "/empty", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    writeFile(root + "/lib/deep/core.so", "core");
    writeFile(root + "/" + oddName, "odd");
    writeFile(root + "/Zebra.txt", "sorted before lower case");
}

// Serves every file below root under /files/, and the manifest at /update.xml.
void serveTree(TestServer &server, const QString &root, const QByteArray &manifest)
{
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        server.serve("/files/" + QDir(root).relativeFilePath(path).toStdString(), readFile(path));
    }
    server.serve("/update.xml", manifest);
}

} // namespace

class ManifestToolTest : public QObject {
    Q_OBJECT

private slots:

    void writesWhatTheUpdaterReads()
    {
        QTemporaryDir release;
        makeRelease(release.path());
        const ProgramRun run = tool({release.path(), "--message", "Version 2 & more <b>"});
        QCOMPARE(run.exitCode, 0);
        QVERIFY(run.out.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));

        const ManifestReading reading = readManifest(run.out, release.path());
        QVERIFY(reading);
        QCOMPARE(reading.entries.keys(),
                 (QStringList{"Zebra.txt", "a b & 'single' \"double\" <中文>.txt", "app", "empty",
                              "lib/deep/core.so"}));
        QCOMPARE(reading.entries.value("app").md5, md5Of("binary v2"));
        QCOMPARE(reading.entries.value("empty").md5, md5Of(QByteArray()));
        QCOMPARE(reading.entries.value("app"),
                 UpdateEntry("app", md5Of("binary v2"), sha256Of("binary v2"), 9, 0750));
        QCOMPARE(reading.entries.value("empty"),
                 UpdateEntry("empty", md5Of(QByteArray()), sha256Of(QByteArray()), 0, 0604));
        // Readable by a keyed updater too: every file lists its sha256.
        QVERIFY(readRelease(run.out, release.path(), true, "the output"));
        QCOMPARE(reading.message, QStringLiteral("Version 2 & more <b>"));
        QVERIFY(run.err.isEmpty()); // no progress line when stderr is not a terminal

        // Two runs over the same tree give the same bytes.
        QCOMPARE(tool({release.path(), "--message", "Version 2 & more <b>"}).out, run.out);
    }

    void theRealUpdaterAgrees()
    {
        QTemporaryDir release;
        makeRelease(release.path());
        const QString manifestPath = release.filePath("update.xml");
        QCOMPARE(tool({release.path(), "--output", manifestPath}).exitCode, 0);
        const QByteArray manifest = readFile(manifestPath);
        QVERIFY(!manifest.contains("update.xml")); // the output is not part of the release

        TestServer server;
        serveTree(server, release.path(), manifest);
        QTemporaryDir install;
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
        QVERIFY(checker.checkForUpdates());
        QStringList stale;
        for (const UpdateEntry &e : checker.updateList())
            stale << e.path;
        QCOMPARE(stale, (QStringList{oddName, "lib/deep/core.so"}));

        const ProgramRun verify = tool({"--verify", manifestPath, install.path()});
        QCOMPARE(verify.exitCode, 1);
        QCOMPARE(QString::fromUtf8(verify.out).split('\n', Qt::SkipEmptyParts), stale);
        const ProgramRun overHttp = tool({"--verify", server.url("/update.xml"), install.path()});
        QCOMPARE(overHttp.exitCode, 1);
        QCOMPARE(overHttp.out, verify.out);
    }

    // With a key, --verify checks the signature as a keyed updater would, and each sha256.
    void verifyWithAPublicKey_data()
    {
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
        if (forgedSha256) {
            QByteArray manifest = readFile(manifestPath);
            manifest.replace(sha256Of("binary v2").toUtf8(), sha256Of("forged").toUtf8());
            writeFile(manifestPath, manifest);
        }
        const QString keys = QStringLiteral(TEST_KEY_DIR);
        if (!signer.isEmpty())
            QCOMPARE(runProgram("minisign",
                                {"-S", "-s", keys + "/" + signer + ".key", "-m", manifestPath})
                         .exitCode,
                     0);
        const QString pub = keys + "/first.pub";
        const QString key = keyAsFile ? pub : QString::fromLatin1(readFile(pub).split('\n').at(1));

        const ProgramRun run =
            tool({"--verify", manifestPath, release.path(), "--public-key", key});
        QCOMPARE(run.exitCode, exitCode);
        if (forgedSha256)
            QCOMPARE(run.out, QByteArray("app\n"));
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
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reported");
        // clang-format off
        QTest::newRow("FIFO") << "fifo" << "pipe: not a regular file";
        QTest::newRow("broken link") << "broken" << "dangling: broken symbolic link";
        QTest::newRow("link leaving the tree") << "escape" << "passwd: symbolic link leaves";
        QTest::newRow("backslash in a name") << "backslash" << "a\\b.txt: the name contains a backslash";
        QTest::newRow("link to a directory before the directory") << "dirlink" << "build/lib: a link to a directory, which is not followed: clients receive files, not links";
        QTest::newRow("link to the tree itself") << "loop" << "lib/loop: a link to a directory";
        QTest::newRow("the updater's journal") << "name:.upd-journal" << ".upd-journal: the updater keeps this name";
        QTest::newRow("a staged name") << "name:lib/.upd-abc123.part" << "lib/.upd-abc123.part: the updater keeps";
        QTest::newRow("a name Windows reads as the lock") << "name:.UPD-LOCK." << ".UPD-LOCK.: the updater keeps";
        // clang-format on
    }

    void entriesNoClientCouldUse()
    {
        QFETCH(QString, kind);
        QFETCH(QString, reported);
        QTemporaryDir release;
        makeRelease(release.path());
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
        else
            writeFile(release.filePath("a\\b.txt"), "x");

        const QString output = release.filePath("out/update.xml");
        QDir().mkpath(release.filePath("out"));
        const ProgramRun run = tool({release.path(), "--output", output});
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
        writeFile(victim, QByteArray(300000, 'b')); // several reads of the hashing buffer
        const QString output = release.filePath("update.xml");
        // The second read of that one file fails; every other file reads normally.
        const ProgramRun run = runProgram("strace",
                                          {"-f", "-o", "/dev/null", "-P", victim, "-e",
                                           "trace=read", "-e", "inject=read:error=EIO:when=2",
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
        QVERIFY(QFile::link(release.filePath("app"), release.filePath("app-link")));
        const ProgramRun run = tool({release.path()});
        QCOMPARE(run.exitCode, 0);
        const ManifestReading reading = readManifest(run.out, release.path());
        QCOMPARE(reading.entries.value("app-link").md5, md5Of("binary v2"));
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
        QTest::newRow("not a directory") << QStringList{"/nonexistent-release"} << 1;
        QTest::newRow("verify with one argument") << QStringList{"--verify", "m.xml"} << 2;
        QTest::newRow("verify with a key but no value") << QStringList{"--verify", "m.xml", ".", "--public-key"} << 2;
        QTest::newRow("verify with a key that is none") << QStringList{"--verify", "m.xml", ".", "--public-key", "RWQnope"} << 2;
        QTest::newRow("verify a missing manifest") << QStringList{"--verify", "/nonexistent.xml", "."} << 2;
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
        writeFile(dir.filePath("bad.xml"), "<files><file path=\"../x\" md5=\"0\"/></files>");
        const ProgramRun run = tool({"--verify", dir.filePath("bad.xml"), dir.path()});
        QCOMPARE(run.exitCode, 2);
        QVERIFY(run.err.contains("no valid <file>"));
    }

private:
    CurlGlobal m_curl;
};

QTEST_GUILESS_MAIN(ManifestToolTest)
#include "tst_manifest_tool.moc"
