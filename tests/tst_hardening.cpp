#include "PassRunner.h"
#include "TestFiles.h"
#include "TestServer.h"
#include "Wait.h"

#include "update/check/UpdateChecker.h"
#include "update/net/CurlGlobal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// The user the writer of the installation runs as: not the one the updater runs as.
const QString writerUid = QStringLiteral("65534");

// Starts the name swapper as the writer; it runs until stopWriter.
void startWriter(QProcess &writer, const QStringList &arguments)
{
    writer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    writer.start("setpriv", QStringList{"--reuid=" + writerUid, "--regid=" + writerUid,
                                        "--clear-groups", TEST_HELPER_DIR "/name_swapper"} +
                                arguments);
    QVERIFY(writer.waitForStarted());
}

void stopWriter(QProcess &writer)
{
    writer.kill();
    writer.waitForFinished();
}

int modeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

void makeFolder(const QString &path, int mode)
{
    QVERIFY(QDir().mkpath(path));
    QVERIFY(::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0);
}

} // namespace

// A writer of the installation (another user) attacks a pass run by root. Whatever it does, no
// file outside the installation changes its mode or bytes, and none is created there.
class HardeningTest : public QObject {
    Q_OBJECT

    CurlGlobal m_curl;

private slots:
    void init()
    {
        if (::geteuid() != 0)
            QSKIP("the writer runs as another user, which takes root to arrange");
    }

    // The names of a pass traded for links while it runs: every staged file's name, again and
    // again (its mode, once set by name, went to the link's target), or a folder it stages into
    // (its staged files, once created by path, went through the link).
    void namesTradedDuringAPass_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::newRow("staged names exchanged for links to a file outside") << false;
        QTest::newRow("a folder exchanged for a link to a folder outside") << true;
    }

    void namesTradedDuringAPass()
    {
        QFETCH(bool, folder);
        QTemporaryDir top;
        makeFolder(top.path(), 0755);
        const QString install = top.filePath("install"), outside = top.filePath("outside");
        makeFolder(install, 0777); // the writer's, and not sticky
        makeFolder(install + "/sub", 0777);
        makeFolder(outside, 0755);
        const QString victim = outside + "/victim";
        writeFile(victim, "the victim's own bytes");
        QVERIFY(::chmod(QFile::encodeName(victim).constData(), 0600) == 0);

        TestServer server;
        UpdateList entries;
        for (int i = 0; i < 200; ++i) {
            const QString path = QStringLiteral("%1f%2").arg(i % 2 ? "sub/" : "").arg(i);
            const QByteArray bytes = "new " + path.toUtf8();
            server.serve("/f/" + path.toStdString(), bytes);
            entries.append(UpdateEntry(path, md5Of(bytes)));
        }
        QTemporaryDir work;
        const QString list = writePassList(work.path(), entries);

        for (int round = 0; round < 3; ++round) {
            // Old files the release replaces, whose bits a replaced file keeps; a link the last
            // round's commit moved into place goes first.
            for (const UpdateEntry &entry : entries) {
                const QString path = install + "/" + entry.path;
                QFile::remove(path);
                writeFile(path, "old");
                QVERIFY(::chmod(QFile::encodeName(path).constData(), 0777) == 0);
            }
            QProcess writer;
            startWriter(writer, folder ? QStringList{"folder", install, "sub", outside}
                                       : QStringList{"staged", install, victim});
            runChildPass(server.url("/f"), install, list);
            stopWriter(writer);
            // A writer ended in the middle of a trade leaves the link where the folder was.
            if (QFileInfo(install + "/sub").isSymLink()) {
                QVERIFY(QFile::remove(install + "/sub"));
                QVERIFY(QFile::rename(install + "/sub.swap", install + "/sub"));
            }
            QFile::remove(install + "/sub.swap");

            QCOMPARE(modeOf(victim), 0600);
            QCOMPARE(readFile(victim), QByteArray("the victim's own bytes"));
            QCOMPARE(
                QDir(outside).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                QStringList{"victim"});
        }
    }

    // The installation's files traded for FIFOs, or for links to an endless device, while checks
    // look at them (the files and an earlier release's file to remove): a check that opened what
    // it had stamped by name would wait for a writer that never comes, or read without end,
    // holding the installation's lock for every later start.
    void namesTradedDuringACheck_data()
    {
        QTest::addColumn<QString>("trade");
        QTest::newRow("for FIFOs") << QStringLiteral("fifo");
        QTest::newRow("for links to /dev/zero") << QStringLiteral("/dev/zero");
    }

    void namesTradedDuringACheck()
    {
        QFETCH(QString, trade);
        QTemporaryDir top;
        makeFolder(top.path(), 0755);
        const QString install = top.filePath("install");
        makeFolder(install, 0777);
        QString manifest = "<?xml version=\"1.0\"?><files>";
        for (int i = 0; i < 100; ++i) {
            const QByteArray bytes = QByteArray::number(i);
            writeFile(install + QStringLiteral("/f%1").arg(i), bytes);
            manifest += QStringLiteral("<file path=\"f%1\" md5=\"%2\"/>").arg(i).arg(md5Of(bytes));
        }
        writeFile(install + "/old", "an old release's bytes");
        manifest += "<remove path=\"old\" md5=\"" + md5Of("an old release's bytes") + "\"/>";
        TestServer server;
        server.serve("/update.xml", (manifest + "</files>").toStdString());

        QProcess writer;
        startWriter(writer, {"files", install, trade});
        for (int round = 0; round < 10; ++round) {
            // Each check starts with no cache, so every file is read; a check that never ends
            // is left behind on its thread.
            QTemporaryDir cache;
            auto checker = std::make_shared<UpdateChecker>(
                server.url("/update.xml"), install, QList<PublicKey>(), QString(), cache.path());
            auto done = std::make_shared<std::atomic<bool>>(false);
            std::thread([checker, done] {
                (void)checker->check();
                *done = true;
            }).detach();
            const bool ended = waitFor([&] { return done->load(); }, 60000);
            if (!ended)
                stopWriter(writer);
            QVERIFY2(ended, qPrintable(QStringLiteral("round %1's check never ended").arg(round)));
        }
        stopWriter(writer);
    }

    // A staged file is its owner's alone while it is written (into a mapping, for a decoded form):
    // the writer of the installation cannot cut it short under the updater, which would fault on
    // the missing pages instead of failing a call.
    void aStagedFileIsItsOwnersAlone()
    {
        QTemporaryDir top;
        makeFolder(top.path(), 0755);
        const QString install = top.filePath("install");
        makeFolder(install, 0777);
        const std::string bytes(100, 's'); // five seconds of bytes
        TestServer server;
        server.serve("/f/slow.bin", TestServer::dripping(bytes, 50));
        QTemporaryDir work;
        const QString list = writePassList(
            work.path(), {UpdateEntry("slow.bin", md5Of(QByteArray::fromStdString(bytes)))});
        QProcess pass;
        pass.setProcessChannelMode(QProcess::ForwardedChannels);
        pass.start(TEST_HELPER_DIR "/pass_runner", {server.url("/f"), install, list});
        QVERIFY(pass.waitForStarted());
        // The staged file, made once the journal stands (which is itself written under a name of
        // that pattern first): the folder is listed only after the journal is seen, or the
        // journal's own name could be listed just before it takes its place.
        QString staged;
        QVERIFY(waitFor([&] {
            if (!QFileInfo::exists(install + "/.upd-journal"))
                return false;
            const QStringList parts =
                QDir(install).entryList({".upd-*.part"}, QDir::Files | QDir::Hidden);
            if (parts.size() == 1)
                staged = install + "/" + parts.first();
            return !staged.isEmpty();
        }));
        QCOMPARE(modeOf(staged), 0600);
        // Opened for writing and cut to nothing, never created anew.
        QProcess cut;
        cut.start("setpriv", {"--reuid=" + writerUid, "--regid=" + writerUid, "--clear-groups",
                              "dd", "if=/dev/null", "of=" + staged, "conv=nocreat"});
        QVERIFY(cut.waitForFinished(10000));
        const QByteArray refusal = cut.readAllStandardError();
        QVERIFY2(cut.exitCode() != 0 && refusal.contains("Permission denied"), refusal.constData());
        QVERIFY(pass.waitForFinished(30000));
        QCOMPARE(pass.exitCode(), 0);
        QCOMPARE(readFile(install + "/slow.bin"), QByteArray::fromStdString(bytes));
    }
};

QTEST_GUILESS_MAIN(HardeningTest)
#include "tst_hardening.moc"
