#include "PassRunner.h"
#include "Processes.h"
#include "TestFiles.h"
#include "TestServer.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(std::function<void()>)

namespace {

// The user the updater and its host run as where the installation is another's.
const QString otherUser = QStringLiteral("65534");

// A small tmpfs of its own, unmounted when it goes; empty() when it could not be mounted.
class SmallDisk {
public:
    explicit SmallDisk(const QString &size)
    {
        m_path = m_dir.filePath("disk");
        QDir().mkpath(m_path);
        const QByteArray options = "size=" + size.toLatin1() + ",mode=0755";
        m_mounted = ::mount("tmpfs", QFile::encodeName(m_path).constData(), "tmpfs", 0,
                            options.constData()) == 0;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    QString path() const { return m_path; }

private:
    QTemporaryDir m_dir;
    QString m_path;
    bool m_mounted = false;
};

ProgramRun passAs(const QString &uid, const QString &host, const QString &webPath,
                  const QString &install, const QString &list, const QString &home)
{
    ProgramOptions options;
    // A home of that user's own: the sandbox's folders are root's alone.
    for (const char *name : {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                             "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        options.environment.insert(name, home);
    QStringList arguments{TEST_HELPER_DIR "/pass_runner", "--host", host, webPath, install, list};
    if (uid.isEmpty())
        return runProgram(arguments.takeFirst(), arguments, options);
    return runProgram("setpriv",
                      QStringList{"--reuid=" + uid, "--regid=" + uid, "--clear-groups"} + arguments,
                      options);
}

} // namespace

// A pass that cannot succeed, and could know it, ends nothing: the person keeps their running
// application, the installation stays as it was, and one line says what was found.
class PreflightTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        if (::geteuid() != 0)
            QSKIP("needs root: another user, and a disk of its own");
    }

    void hopelessPassEndsNothing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("said");
        QTest::newRow("an installation owned by root, the updater run by another user")
            << "read-only"
            << "cannot write into %1: Permission denied";
        QTest::newRow("a disk too small for the release")
            << "small disk"
            << "not enough space on the disk of %1: the release needs 3.0 MB";
        // Ten sizes of 18 digits wrap a signed sum negative, which any disk would have room for.
        QTest::newRow("sizes whose sum overflows")
            << "huge sizes"
            << "not enough space on the disk of %1: the release needs 9223372036854";
    }

    void hopelessPassEndsNothing()
    {
        QFETCH(QString, kind);
        QFETCH(QString, said);
        const bool readOnlyInstall = kind == "read-only";
        QTemporaryDir top, home;
        QVERIFY(::chmod(QFile::encodeName(top.path()).constData(), 0755) == 0);
        QVERIFY(::chown(QFile::encodeName(home.path()).constData(), 65534, 65534) == 0);
        SmallDisk disk("4m");
        QString install = top.filePath("install");
        QDir().mkpath(install);
        if (kind == "small disk") {
            if (!disk.mounted())
                QSKIP("tmpfs cannot be mounted here");
            install = disk.path();
        }
        const QString host = "prehost-" + uniqueToken();
        copyProbe(install + "/" + host);
        writeFile(install + "/data.bin", "old");
        const QByteArray big(3000000, 'b');
        TestServer server;
        server.serve("/f/data.bin", big);
        QTemporaryDir work;
        QVERIFY(::chmod(QFile::encodeName(work.path()).constData(), 0755) == 0);
        UpdateList entries{UpdateEntry("data.bin", md5Of(big), sha256Of(big), big.size())};
        if (kind == "huge sizes") {
            entries.clear();
            for (int i = 0; i < 10; ++i)
                entries.append(UpdateEntry(QStringLiteral("f%1").arg(i), md5Of(big), sha256Of(big),
                                           999999999999999999LL));
        }
        const QString list = writePassList(work.path(), entries);
        const auto before = treeSnapshot(install);

        const QString user = readOnlyInstall ? otherUser : QString();
        const pid_t running = readOnlyInstall ? startProcessAs(otherUser, install + "/" + host)
                                              : startProcess(install + "/" + host);
        QVERIFY(running > 0);
        const ProgramRun run = passAs(user, host, server.url("/f"), install, list, home.path());
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(said.arg(install).toUtf8()), run.err.constData());
        QVERIFY2(isRunning(running), "the host was ended for a pass that could not succeed");
        QCOMPARE(server.requestCount(), size_t(0));
        QCOMPARE(treeSnapshot(install), before);
        stopProcess(running);
    }

    // The same small disk takes a release that fits, margin and all: the check is no guess.
    void aReleaseThatFitsIsInstalled()
    {
        SmallDisk disk("64m");
        if (!disk.mounted())
            QSKIP("tmpfs cannot be mounted here");
        const QString host = "fithost-" + uniqueToken();
        copyProbe(disk.path() + "/" + host);
        const pid_t running = startProcess(disk.path() + "/" + host);
        const QByteArray bytes(1000000, 'f');
        TestServer server;
        server.serve("/f/sub/data.bin", bytes);
        QTemporaryDir work, home;
        const QString list = writePassList(
            work.path(),
            {UpdateEntry("sub/data.bin", md5Of(bytes), sha256Of(bytes), bytes.size())});
        const ProgramRun run = passAs({}, host, server.url("/f"), disk.path(), list, home.path());
        QCOMPARE(run.exitCode, 0);
        QVERIFY(endedBySigkill(running));
        QVERIFY(readFile(disk.path() + "/sub/data.bin") == bytes);
    }

    // A pass whose host is a link to a running program elsewhere installs its files, ends
    // nothing, and says why in one line.
    void aHostLinkLeadingOutEndsNothing()
    {
        QTemporaryDir dir, home;
        const QString program = dir.filePath("elsewhere/app-" + uniqueToken());
        copyProbe(program);
        QVERIFY(QDir().mkpath(dir.filePath("inst")));
        QVERIFY(QFile::link(program, dir.filePath("inst/host")));
        const pid_t running = startProcess(program);
        TestServer server;
        server.serve("/f/a.txt", std::string("new"));
        const QString list = writePassList(dir.path(), {UpdateEntry("a.txt", md5Of("new"))});
        const ProgramRun run =
            passAs(QString(), "host", server.url("/f"), dir.filePath("inst"), list, home.path());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(readFile(dir.filePath("inst/a.txt")), QByteArray("new"));
        QVERIFY2(isRunning(running), "a program a link leads to was ended");
        const QByteArray line =
            "updater: the host " + QFile::encodeName(dir.filePath("inst/host")) + " leads to " +
            QFile::encodeName(QFileInfo(program).canonicalFilePath()) + ", outside ";
        QCOMPARE(run.err.count(line), 1);
        QVERIFY2(run.err.contains(": it is neither ended nor started\n"), run.err.constData());
        stopProcess(running);
    }
};

QTEST_GUILESS_MAIN(PreflightTest)
#include "tst_preflight.moc"
