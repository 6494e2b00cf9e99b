/*
 * Runs the update pass as a child process against a test server while a host program is running,
 * and checks that a pass which cannot succeed stops before it fetches a release file, ends the
 * host or alters the installation. The refusal tests build an installation, start the host from
 * it, run the pass, then read the exit code, the error output, the request count and the files.
 * Two counterparts cover passes that do go ahead: a release that fits, and a host that is a link
 * leading out. The rules on space are tested apart, by calling preflight() directly with invented
 * disk figures; only these run without root.
 */
#include "PassRunner.h"
#include "Processes.h"
#include "TestFiles.h"
#include "TestServer.h"

#include "update/base/Installation.h"
#include "update/install/PassPreflight.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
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
    // The size is in tmpfs's own notation, such as "4m". Mode 0755 lets users other than root
    // enter the disk and read it, but not write to it.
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
        // This body runs before m_dir is destroyed, so the disk is gone when the temporary folder
        // is removed. MNT_DETACH lets the unmount succeed even while a program started from the
        // disk is still running.
        if (m_mounted)
            ::umount2(QFile::encodeName(m_path).constData(), MNT_DETACH);
    }
    // Ask this before relying on the size: where the mount failed, path() is still an ordinary
    // folder, on whatever disk holds the temporary files.
    bool mounted() const { return m_mounted; }
    QString path() const { return m_path; }

private:
    QTemporaryDir m_dir;
    QString m_path;
    bool m_mounted = false;
};

// Runs one pass over a list already written by writePassList, so no manifest is involved. An empty
// uid means the current user; home should be writable by whoever runs the pass.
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
    // setpriv takes on the user and group and then becomes the pass runner. Clearing the
    // supplementary groups matters: any kept from root could still grant access that the other
    // user must not have.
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
        // QTest calls init() before each test function and each data row, so a skip here covers
        // just that one. The spaceRules table is let through because its disk figures are invented
        // and it needs neither a mount nor another user.
        if (::geteuid() != 0 && !QByteArray(QTest::currentTestFunction()).startsWith("spaceRule"))
            QSKIP("needs root: another user, and a disk of its own");
    }

    // The rules on figures given here, disk by disk: the bytes of every folder of one disk summed,
    // a margin of 1 % of them or 16 MiB, whichever is more. files: "folder/name:bytes"; disks:
    // "folder=device:free" ("" the top), a folder not named is on a disk that does not say.
    void spaceRules_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("disks");
        QTest::addColumn<QString>("said"); // empty: the pass may go ahead
        const qint64 mib = 1024 * 1024;
        // Builds one entry of the disks column: free("a", 1, 500) gives "a=1:500".
        const auto free = [](const QString &folder, int device, qint64 bytes) {
            return QStringLiteral("%1=%2:%3").arg(folder).arg(device).arg(bytes);
        };
        // clang-format off
        QTest::newRow("the least margin, exactly") << QStringList{"x:1000000"} << QStringList{free("", 1, 1000000 + 16 * mib)} << "";
        // The margin of 16 MiB is 16777216 bytes, printed in decimal megabytes as 16.8 MB. Free
        // are 1000000 + 16777215 = 17777215 bytes, which round to 17.8 MB although one byte is
        // lacking.
        QTest::newRow("a byte short of it") << QStringList{"x:1000000"} << QStringList{free("", 1, 1000000 + 16 * mib - 1)}
            << "not enough space on the disk of %1: the release needs 1.0 MB and a margin of 16.8 MB, 17.8 MB are free";
        // 1 % of 3000000000 is 30000000, more than 16 MiB, so the percentage decides and
        // 3030000000 bytes are just enough. The two margins meet at a release of 1677721600 bytes.
        QTest::newRow("1 % of a large release, exactly") << QStringList{"x:3000000000"} << QStringList{free("", 1, 3030000000)} << "";
        QTest::newRow("a byte short of 1 %") << QStringList{"x:3000000000"} << QStringList{free("", 1, 3029999999)}
            << "not enough space on the disk of %1: the release needs 3000.0 MB and a margin of 30.0 MB";
        // Each folder alone would fit: 10 MiB and the margin of 16 MiB make 26 of the 30 MiB free.
        // Only the sum, 20 + 16 = 36 MiB, is too much, so the row fails if folders are judged one
        // by one. The same device number is what marks them as one disk.
        QTest::newRow("two folders of one disk, summed") << QStringList{"a/x:" + QString::number(10 * mib), "b/y:" + QString::number(10 * mib)}
            << QStringList{free("a", 1, 30 * mib), free("b", 1, 30 * mib)}
            << "not enough space on the disk of %1/a: the release needs 21.0 MB";
        QTest::newRow("two disks, each apart") << QStringList{"a/x:" + QString::number(10 * mib), "b/y:" + QString::number(10 * mib)}
            << QStringList{free("a", 1, 30 * mib), free("b", 2, 30 * mib)} << "";
        // With no figure for the folder the pass may go ahead: not knowing the free space is no
        // ground for refusing.
        QTest::newRow("a disk that does not say") << QStringList{"a/x:" + QString::number(10 * mib)} << QStringList{} << "";
        // clang-format on
    }

    // Turns the text of a row into the arguments of preflight(), and compares only the start of
    // its message, so a row may leave out the end.
    void spaceRules()
    {
        QFETCH(QStringList, files);
        QFETCH(QStringList, disks);
        QFETCH(QString, said);
        QTemporaryDir install;
        QList<BoundFile> bound;
        for (const QString &file : files) {
            const QString target = file.section(':', 0, 0);
            if (target.contains('/'))
                QVERIFY(QDir().mkpath(install.filePath(target.section('/', 0, 0))));
            bound.append({target, file.section(':', 1).toLongLong()});
        }
        QMap<QString, FolderSpace> space;
        // For "a=1:500" the key is "a", the free bytes are 500 and the device is 1: the free bytes
        // come first in FolderSpace. For the top folder the key is empty.
        for (const QString &disk : disks)
            space[disk.section('=', 0, 0)] = {
                disk.section(':', 1).toULongLong(),
                disk.section('=', 1).section(':', 0, 0).toULongLong()};
        const Installation installation(install.path());
        // The callback stands in for asking the system, which makes limits testable to the byte on
        // any machine.
        const Result<> ready = preflight(installation, bound,
                                         [&](const QString &folder) -> std::optional<FolderSpace> {
                                             if (!space.contains(folder))
                                                 return std::nullopt;
                                             return space.value(folder);
                                         });
        if (said.isEmpty()) {
            QVERIFY2(ready, qPrintable(ready.problem()));
        } else {
            QVERIFY(!ready);
            QVERIFY2(ready.problem().startsWith(said.arg(install.path())),
                     qPrintable(ready.problem()));
        }
    }

    void hopelessPassEndsNothing_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("said");
        QTest::newRow("an installation owned by root, the updater run by another user")
            << "read-only"
            << "cannot write into %1: Permission denied";
        // The whole disk holds 4 MiB, less than the margin of 16 MiB alone, so the refusal does
        // not depend on how much of it the copied host takes up.
        QTest::newRow("a disk too small for the release")
            << "small disk"
            << "not enough space on the disk of %1: the release needs 3.0 MB";
        // Ten sizes of 18 digits wrap a signed sum negative, which any disk would have room for.
        QTest::newRow("sizes whose sum overflows")
            << "huge sizes"
            << "not enough space on the disk of %1: the release needs 9223372036854";
    }

    // The kind of the row decides the folder, the user and the list; the steps and the checks
    // after them are the same for all rows.
    void hopelessPassEndsNothing()
    {
        QFETCH(QString, kind);
        QFETCH(QString, said);
        const bool readOnlyInstall = kind == "read-only";
        QTemporaryDir top, home;
        // QTemporaryDir makes folders that only their owner may enter. Without this the other user
        // could not even reach the installation, and the pass would fail for the wrong reason.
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
        // The file is really on offer, so a request count of zero shows that the pass stopped by
        // itself, not that a download failed.
        server.serve("/f/data.bin", big);
        QTemporaryDir work;
        // The other user must be able to reach the list written here.
        QVERIFY(::chmod(QFile::encodeName(work.path()).constData(), 0755) == 0);
        UpdateList entries{UpdateEntry("data.bin", md5Of(big), sha256Of(big), big.size())};
        // These files are not served and their hashes do not matter, since the pass must stop on
        // the declared sizes alone.
        if (kind == "huge sizes") {
            entries.clear();
            for (int i = 0; i < 10; ++i)
                entries.append(UpdateEntry(QStringLiteral("f%1").arg(i), md5Of(big), sha256Of(big),
                                           999999999999999999LL));
        }
        const QString list = writePassList(work.path(), entries);
        // Taken once the host and the old file are in place, so that a file left behind by trying
        // whether a folder is writable would show up as a difference.
        const auto before = treeSnapshot(install);

        const QString user = readOnlyInstall ? otherUser : QString();
        // The host runs as the same user as the pass, which therefore has the right to end it. Its
        // survival then shows restraint, not a lack of permission.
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

    // A folder that only loses a file takes a new name too (the file is moved aside first): on a
    // read-only mount the pass ends nothing and fetches nothing.
    void aFolderThatOnlyLosesFilesIsProbed()
    {
        QTemporaryDir install;
        const QString host = "rohost-" + uniqueToken();
        copyProbe(install.filePath(host));
        writeFile(install.filePath("a.txt"), "old");
        const QByteArray plugins = QFile::encodeName(install.filePath("plugins"));
        QVERIFY(QDir().mkpath(install.filePath("plugins")));
        QVERIFY(::mount("tmpfs", plugins.constData(), "tmpfs", 0, "size=1m,mode=0755") == 0);
        // Declared after the temporary folder, so it runs first, and also when a failed check
        // returns early. Otherwise the folder would be removed with the disk still mounted in it.
        const auto unmount = qScopeGuard([&] { ::umount2(plugins.constData(), MNT_DETACH); });
        writeFile(install.filePath("plugins/gone.so"), "gone");
        // The disk was writable until gone.so was in place. A read-only mount is needed because
        // root passes over permission bits, but not over this.
        QVERIFY(::mount(nullptr, plugins.constData(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) ==
                0);
        TestServer server;
        server.serve("/f/a.txt", std::string("new"));
        QByteArray xml = manifestXml({{"a.txt", md5Of("new")}});
        // The hashes are those of the file on the disk, so the entry applies to it. Nothing is to
        // be installed into plugins: the removal alone makes that folder matter.
        xml.insert(xml.lastIndexOf("</files>"), "  <remove path=\"plugins/gone.so\" md5=\"" +
                                                    md5Of("gone").toUtf8() + "\" sha256=\"" +
                                                    sha256Of("gone").toUtf8() + "\"/>\n");
        server.serve("/m.xml", xml);
        const pid_t running = startProcess(install.filePath(host));
        QVERIFY(running > 0);
        // Starts from the manifest, unlike passAs(), because the removal is stated there; hence
        // the one request expected below.
        const ProgramRun run =
            checkAndPass(server.url("/m.xml"), server.url("/f"), install.path(), host);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("cannot write into " + plugins + ": Read-only file system"),
                 run.err.constData());
        QVERIFY2(isRunning(running), "the host was ended for a pass that could not succeed");
        QCOMPARE(server.requestCount(), size_t(1)); // the manifest alone
        QCOMPARE(readFile(install.filePath("a.txt")), QByteArray("old"));
        stopProcess(running);
    }

    // The same small disk takes a release that fits, margin and all: the check is no guess.
    void aReleaseThatFitsIsInstalled()
    {
        // The release needs 1000000 bytes and the margin of 16777216, about 17.8 MB of the 67.1 MB
        // this disk holds.
        SmallDisk disk("64m");
        if (!disk.mounted())
            QSKIP("tmpfs cannot be mounted here");
        const QString host = "fithost-" + uniqueToken();
        copyProbe(disk.path() + "/" + host);
        const pid_t running = startProcess(disk.path() + "/" + host);
        const QByteArray bytes(1000000, 'f');
        TestServer server;
        // The folder sub does not exist on the disk yet, so the check must also cope with a folder
        // that the pass has still to create.
        server.serve("/f/sub/data.bin", bytes);
        QTemporaryDir work, home;
        const QString list = writePassList(
            work.path(),
            {UpdateEntry("sub/data.bin", md5Of(bytes), sha256Of(bytes), bytes.size())});
        const ProgramRun run = passAs({}, host, server.url("/f"), disk.path(), list, home.path());
        QCOMPARE(run.exitCode, 0);
        // The counterpart to the refusals: once the check has passed, the host is ended.
        QVERIFY(endedOnRequest(running));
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
        // Started by its real path, outside inst, so only following the link could lead the pass
        // to this process.
        const pid_t running = startProcess(program);
        TestServer server;
        server.serve("/f/a.txt", std::string("new"));
        const QString list = writePassList(dir.path(), {UpdateEntry("a.txt", md5Of("new"))});
        const ProgramRun run =
            passAs(QString(), "host", server.url("/f"), dir.filePath("inst"), list, home.path());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(readFile(dir.filePath("inst/a.txt")), QByteArray("new"));
        QVERIFY2(isRunning(running), "a program a link leads to was ended");
        // The message gives the target with all links resolved, hence the canonical path: the
        // temporary folder may itself be reached through a link.
        const QByteArray line =
            "updater: the host " + QFile::encodeName(dir.filePath("inst/host")) + " leads to " +
            QFile::encodeName(QFileInfo(program).canonicalFilePath()) + ", outside ";
        QCOMPARE(run.err.count(line), 1);
        QVERIFY2(run.err.contains(": it is neither ended nor started\n"), run.err.constData());
        stopProcess(running);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(PreflightTest)
#include "tst_preflight.moc"
