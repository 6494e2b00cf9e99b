#include "PassRunner.h"
#include "Programs.h"
#include "TestFiles.h"
#include "TestServer.h"

#include "platform/qt/Paths.h"
#include "update/base/Installation.h"
#include "update/base/StateFile.h"
#include "update/check/CheckCache.h"
#include "update/check/PassMemory.h"
#include "update/check/UpdateChecker.h"
#include "update/install/FileUpdater.h"
#include "update/manifest/Manifest.h"
#include "update/net/CurlGlobal.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <curl/curl.h>
#include <functional>
#include <sys/stat.h>
#include <utime.h>
#include <zlib.h>

namespace {

const QByteArray content = "installed content, version 2\n";

// Puts the file's modification time an hour back, so a digest taken now may be trusted later.
void ageFile(const QString &path)
{
    struct stat st {};
    stat(QFile::encodeName(path).constData(), &st);
    const utimbuf times{st.st_atime - 3600, st.st_mtime - 3600};
    utime(QFile::encodeName(path).constData(), &times);
}

void setModified(const QString &path, time_t when)
{
    const utimbuf times{when, when};
    utime(QFile::encodeName(path).constData(), &times);
}

time_t modifiedOf(const QString &path)
{
    struct stat st {};
    stat(QFile::encodeName(path).constData(), &st);
    return st.st_mtime;
}

using Change = std::function<void(const QString &file, const QString &cacheDir)>;

// An up-to-date installation whose manifest is served with an ETag, checked by the real updater
// with a cache folder of its own.
struct Revalidation {
    QTemporaryDir install, home;
    TestServer server;
    TestServer::Reply reply;

    Revalidation()
    {
        writeFile(install.filePath("a.txt"), content);
        reply.body = manifestXml({{"a.txt", md5Of(content)}}).toStdString();
        reply.etag = "\"v1\"";
        serve();
    }
    void serve() { server.serve("/m.xml", reply); }
    int run() const
    {
        ProgramOptions options;
        options.environment.insert("XDG_CACHE_HOME", home.path());
        return runProgram(updaterBinary(),
                          {"WebXmlPath:" + server.url("/m.xml"), "WebPath:" + server.url(),
                           "OutPath:" + install.path(), "ReStart:app"},
                          options)
            .exitCode;
    }
};

} // namespace

Q_DECLARE_METATYPE(Change)

// A warm cache spares reading unchanged files, and never hides a change: each row warms the cache
// with an up-to-date check, changes something, and checks again.
class CacheTest : public QObject {
    Q_OBJECT

private slots:

    void changesAreSeen_data()
    {
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("stale");
        const QByteArray same(content.size(), 'X'); // other bytes of the same length
        // clang-format off
        QTest::newRow("nothing changed") << Change([](const QString &, const QString &) {}) << false;
        QTest::newRow("permission change only") << Change([](const QString &f, const QString &) {
            QFile::setPermissions(f, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }) << false;
        QTest::newRow("same-size rewrite, old modification time put back") << Change([=](const QString &f, const QString &) {
            const time_t old = modifiedOf(f);
            writeFile(f, same);
            setModified(f, old);
        }) << true;
        QTest::newRow("replaced by rename") << Change([=](const QString &f, const QString &) {
            const time_t old = modifiedOf(f);
            writeFile(f + ".new", same);
            setModified(f + ".new", old);
            QFile::remove(f);
            QFile::rename(f + ".new", f);
        }) << true;
        QTest::newRow("truncated and rewritten") << Change([=](const QString &f, const QString &) {
            const time_t old = modifiedOf(f);
            QFile file(f);
            file.open(QIODevice::ReadWrite);
            file.resize(0);
            file.write(same);
            file.close();
            setModified(f, old);
        }) << true;
        QTest::newRow("replaced by a directory") << Change([](const QString &f, const QString &) {
            QFile::remove(f);
            QDir().mkpath(f);
        }) << true;
        QTest::newRow("deleted and recreated (the inode may come back)") << Change([=](const QString &f, const QString &) {
            const time_t old = modifiedOf(f);
            QFile::remove(f);
            writeFile(f, same);
            setModified(f, old);
        }) << true;
        // clang-format on
    }

    void changesAreSeen()
    {
        QFETCH(Change, change);
        QFETCH(bool, stale);
        QTemporaryDir install, cache;
        const QString file = install.filePath("lib/core.so");
        writeFile(file, content);
        ageFile(file);
        TestServer server;
        server.serve("/m.xml", manifestXml({{"lib/core.so", md5Of(content)}}));

        QCOMPARE(check(server, install.path(), cache.path()), QStringList());
        change(file, cache.path());
        QCOMPARE(check(server, install.path(), cache.path()),
                 stale ? QStringList{"lib/core.so"} : QStringList());
    }

    // A file the release no longer lists leaves the cache with the check that sees it go.
    void unlistedFilesAreForgotten()
    {
        QTemporaryDir install, cache;
        for (const QString name : {"a.txt", "b.txt"}) {
            writeFile(install.filePath(name), content);
            ageFile(install.filePath(name));
        }
        TestServer server;
        server.serve("/m.xml", manifestXml({{"a.txt", md5Of(content)}, {"b.txt", md5Of(content)}}));
        QCOMPARE(check(server, install.path(), cache.path()), QStringList());
        server.serve("/m.xml", manifestXml({{"a.txt", md5Of(content)}}));
        QCOMPARE(check(server, install.path(), cache.path()), QStringList());

        const CheckCache kept(Installation(install.path()), cache.path());
        os::FileStamp stamp;
        stamp = qtos::stampOf(install.filePath("a.txt")).value();
        QCOMPARE(kept.trustedMd5("a.txt", stamp), md5Bytes(content));
        stamp = qtos::stampOf(install.filePath("b.txt")).value();
        QCOMPARE(kept.trustedMd5("b.txt", stamp), QByteArray());
    }

    // A digest taken in the same moment as a write may miss it, and file clocks may be as coarse
    // as 2 s: a file modified less than 2 s before its digest was taken is read again.
    void racyDigestsAreNotTrusted_data()
    {
        QTest::addColumn<qint64>("modifiedBeforeDigestMs");
        QTest::addColumn<bool>("trusted");
        QTest::newRow("same moment") << qint64(0) << false;
        QTest::newRow("1.9 s before") << qint64(1900) << false;
        QTest::newRow("2.1 s before") << qint64(2100) << true;
        QTest::newRow("an hour before") << qint64(3600000) << true;
        QTest::newRow("after the digest") << qint64(-500) << false;
    }

    void racyDigestsAreNotTrusted()
    {
        QFETCH(qint64, modifiedBeforeDigestMs);
        QFETCH(bool, trusted);
        QTemporaryDir install, cache;
        os::FileStamp stamp;
        stamp.regular = true;
        stamp.size = 5;
        stamp.modifiedNs = qint64(1700000000) * 1000000000;
        const qint64 digestTime = stamp.modifiedNs + modifiedBeforeDigestMs * 1000000;
        CheckCache checkCache(Installation(install.path()), cache.path());
        checkCache.record("a", stamp, md5Bytes("hello"), digestTime);
        QCOMPARE(checkCache.trustedMd5("a", stamp), trusted ? md5Bytes("hello") : QByteArray());
        os::FileStamp other = stamp;
        other.changedNs += 1;
        QCOMPARE(checkCache.trustedMd5("a", other), QByteArray()); // any field differs: not trusted
    }

    // The cache is believed only when whole and its own: a valid cache that (wrongly) lists
    // another digest makes the file stale, which shows it is used; damaged or foreign, it is not.
    void onlyAWholeCacheOfThisInstallationIsBelieved_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("believed");
        QTest::newRow("whole") << "" << true;
        QTest::newRow("one byte flipped") << "flip" << false;
        QTest::newRow("truncated") << "truncate" << false;
        QTest::newRow("of another installation") << "foreign" << false;
        QTest::newRow("not a cache at all") << "garbage" << false;
    }

    void onlyAWholeCacheOfThisInstallationIsBelieved()
    {
        QFETCH(QString, damage);
        QFETCH(bool, believed);
        QTemporaryDir install, other, cache;
        const QString file = install.filePath("a.txt");
        writeFile(file, content);
        ageFile(file);
        os::FileStamp stamp;
        stamp = qtos::stampOf(file).value();
        const QByteArray lie = md5Bytes("what the file does not hold");
        const QString cachePath = CheckCache(Installation(install.path()), cache.path()).filePath();
        {
            CheckCache lying(Installation(damage == "foreign" ? other.path() : install.path()),
                             cache.path());
            lying.record("a.txt", stamp, lie, os::currentTimeNs());
            QVERIFY(lying.save());
            if (damage == "foreign")
                QVERIFY(QFile::rename(lying.filePath(), cachePath));
        }
        QByteArray bytes = readFile(cachePath);
        if (damage == "flip") {
            // Inside the digest, where the file would still parse: only the checksum can tell.
            const int at = bytes.indexOf(lie);
            QVERIFY(at > 0);
            bytes[at] = char(bytes[at] ^ 1);
        } else if (damage == "truncate")
            bytes.chop(5);
        else if (damage == "garbage")
            bytes = "not a cache";
        writeFile(cachePath, bytes);

        TestServer server;
        server.serve("/m.xml", manifestXml({{"a.txt", md5Of(content)}}));
        QCOMPARE(check(server, install.path(), cache.path()),
                 believed ? QStringList{"a.txt"} : QStringList());
    }

    // A warm check by the real updater opens none of the listed files, nor a file the release
    // takes back but a person changed, and writes no cache file when nothing changed.
    void warmCheckReadsNoFile()
    {
        QTemporaryDir install, work, home;
        QStringList names;
        UpdateList entries;
        for (int i = 0; i < 5; ++i) {
            const QString name = QStringLiteral("d/file%1.bin").arg(i);
            writeFile(install.filePath(name), content + QByteArray::number(i));
            ageFile(install.filePath(name));
            entries.append(UpdateEntry(name, md5Of(content + QByteArray::number(i))));
        }
        writeFile(install.filePath("d/kept.so"), "the person's own");
        ageFile(install.filePath("d/kept.so"));
        QByteArray manifest = manifestXml(entries);
        const QByteArray published = "an earlier release's";
        for (const char *path : {"d/kept.so", "d/gone.so"})
            manifest.insert(manifest.lastIndexOf("</files>"),
                            "<remove path=\"" + QByteArray(path) + "\" md5=\"" +
                                md5Of(published).toUtf8() + "\" sha256=\"" +
                                sha256Of(published).toUtf8() + "\"/>");
        TestServer server;
        server.serve("/m.xml", manifest);
        const QStringList arguments{"WebXmlPath:" + server.url("/m.xml"), "WebPath:" + server.url(),
                                    "OutPath:" + install.path(), "ReStart:app"};
        ProgramOptions options = tracedOptions();
        options.environment.insert("XDG_CACHE_HOME", home.path());
        QCOMPARE(runProgram(updaterBinary(), arguments, options).exitCode, 0); // cold

        const QString cacheFile =
            CheckCache(Installation(install.path()), home.path() + "/updater").filePath();
        os::FileStamp written, after;
        written = qtos::stampOf(cacheFile).value();

        const QString trace = work.filePath("trace");
        QCOMPARE(runProgram("strace",
                            QStringList{"-f", "-o", trace, "-e", "trace=openat"} +
                                QStringList{updaterBinary()} + arguments,
                            options)
                     .exitCode,
                 0);
        const QByteArray log = readFile(trace);
        // The cache was read, by its name in its folder.
        QVERIFY(log.contains(QFile::encodeName(QFileInfo(cacheFile).fileName())));
        QVERIFY2(!log.contains(QFile::encodeName(install.filePath("d/"))), log.constData());
        after = qtos::stampOf(cacheFile).value();
        QVERIFY(after == written);
    }

    // After a pass, the installed files are in the cache with the digests verified for them:
    // the next check reads only the files written in the pass's last two seconds.
    void installedFilesAreRemembered()
    {
        QTemporaryDir install, work, home;
        TestServer server;
        server.serve("/f/early.bin", content);
        const QByteArray late(30, 'L');
        server.serve("/f/late.bin", TestServer::dripping(late.toStdString(), 100)); // 3 s
        const UpdateList entries{{"early.bin", md5Of(content)}, {"late.bin", md5Of(late)}};
        ProgramOptions options = tracedOptions();
        options.environment.insert("XDG_CACHE_HOME", home.path());
        QCOMPARE(runProgram(TEST_HELPER_DIR "/pass_runner",
                            {server.url("/f"), install.path(), writePassList(work.path(), entries)},
                            options)
                     .exitCode,
                 0);

        server.serve("/m.xml", manifestXml(entries));
        const QString trace = work.filePath("trace");
        QCOMPARE(runProgram("strace",
                            {"-f", "-o", trace, "-e", "trace=openat", updaterBinary(),
                             "WebXmlPath:" + server.url("/m.xml"), "WebPath:" + server.url(),
                             "OutPath:" + install.path(), "ReStart:app"},
                            options)
                     .exitCode,
                 0);
        const QByteArray log = readFile(trace);
        QVERIFY2(!log.contains(QFile::encodeName(install.filePath("early.bin"))), log.constData());
        QVERIFY(log.contains(QFile::encodeName(install.filePath("late.bin"))));
    }

    // A release that carries an earlier one's removals forward: once a check has found none of a
    // folder's names there, and the folder has not changed since, the next check asks the folder
    // alone, not each name. A file put there with an old release's bytes changes the folder, and
    // the next check finds it and removes it.
    void settledRemovalsAreNotAskedAgain()
    {
        QTemporaryDir install, work;
        writeFile(install.filePath("lib/a.txt"), content);
        const QByteArray old = "an old release's plugin\n";
        QByteArray removals;
        for (int i = 0; i < 50; ++i)
            removals += "<remove path=\"lib/gone" + QByteArray::number(i) + ".dll\" md5=\"" +
                        md5Of(old).toUtf8() + "\"/>";
        TestServer server;
        server.serve("/m.xml", manifestXml({{"lib/a.txt", md5Of(content)}})
                                   .replace("</files>", removals + "</files>"));
        ageFile(install.filePath("lib/a.txt"));
        // A folder changed in the last two seconds may yet change unseen within its clock's step.
        QTest::qWait(2100);
        const QString trace = work.filePath("trace");
        const auto check = [&] {
            return tracedCheckAndPass({"-f", "-o", trace, "-e", "trace=newfstatat,openat"},
                                      server.url("/m.xml"), server.url("/f"), install.path());
        };
        QCOMPARE(check().exitCode, 0);
        QVERIFY(readFile(trace).contains("gone7.dll"));
        QCOMPARE(check().exitCode, 0);
        QVERIFY2(!readFile(trace).contains("gone"), readFile(trace).constData());
        writeFile(install.filePath("lib/gone7.dll"), old);
        QCOMPARE(check().exitCode, 0);
        QVERIFY(readFile(trace).contains("gone7.dll"));
        QVERIFY(!QFileInfo::exists(install.filePath("lib/gone7.dll")));
        QVERIFY(QFileInfo::exists(install.filePath("lib/a.txt")));
    }

    // A pass records what it installed in the cache folder the check was given, never in the
    // user's own: the next check with that folder reads nothing.
    void aPassKeepsToTheChecksCacheFolder()
    {
        QTemporaryDir install, cache, home;
        qputenv("XDG_CACHE_HOME", QFile::encodeName(home.path()));
        TestServer server;
        server.serve("/f/a.bin", content);
        server.serve("/m.xml", manifestXml({{"a.bin", md5Of(content)}}));
        UpdateChecker checker(server.url("/m.xml"), install.path(), {}, QString(), cache.path());
        QVERIFY(checker.check());
        QVERIFY(!readFile(CheckCache(Installation(install.path()), cache.path()).filePath())
                     .contains("a.bin"));
        UpdatePlan plan = checker.plan();
        QCOMPARE(plan.files.size(), 1);
        plan.webPath = server.url("/f");
        FileUpdater updater(plan, nullptr);
        updater.setRemember(
            [&plan](const std::vector<InstalledFile> &files) { rememberInstalled(plan, files); });
        QSignalSpy finished(&updater, &FileUpdater::finished);
        updater.start();
        QVERIFY(finished.wait(60000) && finished.at(0).at(0).toBool());
        const QStringList everywhere =
            QDir(home.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QVERIFY2(everywhere.isEmpty(), qPrintable(everywhere.join(' ')));
        const QString kept = CheckCache(Installation(install.path()), cache.path()).filePath();
        QVERIFY2(readFile(kept).contains("a.bin"), qPrintable(kept));
    }

    // An unchanged manifest is revalidated, not sent again; a changed one replaces what was kept.
    void unchangedManifestsAreRevalidated()
    {
        Revalidation r;
        QCOMPARE(r.run(), 0);
        QVERIFY(!r.server.requests().back().hasHeader("If-None-Match"));
        QCOMPARE(r.run(), 0); // answered 304 from the kept body
        QCOMPARE(r.server.requests().back().header("If-None-Match"), std::string("\"v1\""));

        // A new manifest (another message) under a new tag: taken and kept in place of the old.
        r.reply.body = manifestXml({{"a.txt", md5Of(content)}}, "version 3").toStdString();
        r.reply.etag = "\"v2\"";
        r.serve();
        QCOMPARE(r.run(), 0);
        QCOMPARE(r.run(), 0);
        QCOMPARE(r.server.requests().back().header("If-None-Match"), std::string("\"v2\""));

        // A server that sends no validators is asked plainly, as before.
        r.reply.etag.clear();
        r.serve();
        QCOMPARE(r.run(), 0);
        QCOMPARE(r.run(), 0);
        QVERIFY(!r.server.requests().back().hasHeader("If-None-Match"));

        // A 304 nobody asked for is a failed check.
        r.reply = TestServer::Reply();
        r.reply.status = 304;
        r.serve();
        QCOMPARE(r.run(), 1);
    }

    // What is kept is used only when it reads back whole.
    void damagedKeptManifestIsNotRevalidated()
    {
        Revalidation r;
        QCOMPARE(r.run(), 0);
        const QStringList kept =
            QDir(r.home.path() + "/updater").entryList({"response-*.cache"}, QDir::Files);
        QCOMPARE(kept.size(), 1);
        const QString path = r.home.path() + "/updater/" + kept.first();
        QByteArray bytes = readFile(path);
        bytes[bytes.size() / 2] = char(bytes[bytes.size() / 2] ^ 1);
        writeFile(path, bytes);
        QCOMPARE(r.run(), 0);
        QVERIFY(!r.server.requests().back().hasHeader("If-None-Match"));
    }

    // A checked file ends with the CRC-32 of its payload, however large: files written by
    // earlier updaters read back, and theirs by later ones.
    void aCheckedFileEndsWithItsPayloadsCrc_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("empty") << 0;
        QTest::newRow("a few bytes") << 5;
        QTest::newRow("just below two pieces") << 4 * 1024 * 1024 - 1;
        QTest::newRow("many pieces, uneven") << 17 * 1024 * 1024 + 3;
    }

    void aCheckedFileEndsWithItsPayloadsCrc()
    {
        QFETCH(int, size);
        QTemporaryDir dir;
        QByteArray payload(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            payload[i] = char(i % 251);
        const QString path = dir.filePath("state.cache");
        QVERIFY(writeCheckedFile(path, payload));
        const QByteArray written = readFile(path);
        const auto crc = quint32(
            crc32_z(0L, reinterpret_cast<const Bytef *>(payload.constData()), size_t(size)));
        QCOMPARE(written, payload + QByteArray(reinterpret_cast<const char *>(&crc), 4));
        QCOMPARE(readCheckedFile(path).value_or("unread"), payload);
    }

    // A small file is read to its end, whatever length it was opened with, and refused once it
    // holds more than its bound: never cut. /proc's files say they are empty and are not.
    void aSmallFileIsReadToItsEndOrRefused()
    {
        const std::optional<QByteArray> whole = readBoundedFile("/proc/self/status", 1 << 20);
        QVERIFY(whole && whole->startsWith("Name:"));
        QVERIFY(!readBoundedFile("/proc/self/status", 16));
        QTemporaryDir dir;
        writeFile(dir.filePath("state"), "kept state");
        QCOMPARE(readBoundedFile(dir.filePath("state"), 10).value_or("unread"), "kept state");
        QVERIFY(!readBoundedFile(dir.filePath("state"), 9));
    }

private:
    static QStringList check(TestServer &server, const QString &install, const QString &cache)
    {
        UpdateChecker checker(server.url("/m.xml"), install, {}, QString(), cache);
        if (!checker.check())
            return {"check failed"};
        QStringList paths;
        for (const UpdateEntry &e : checker.updateList())
            paths.append(e.path);
        return paths;
    }

    CurlGlobal m_curl;
};

QTEST_GUILESS_MAIN(CacheTest)
#include "tst_cache.moc"
