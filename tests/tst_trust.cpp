#include "Programs.h"
#include "TestFiles.h"
#include "TestServer.h"

#include "update/base/ReservedName.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <future>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

namespace {

const QString keyDir = QStringLiteral(TEST_KEY_DIR);

// Signs bytes with the real minisign and one of the test keys; extra are further options of
// minisign -S (-l for the legacy form, -t COMMENT for a chosen trusted comment).
QByteArray sign(const QByteArray &bytes, const QString &key, const QStringList &extra = {})
{
    QTemporaryDir dir;
    const QString file = dir.filePath("update.xml");
    writeFile(file, bytes);
    const ProgramRun run = runProgram(
        "minisign", QStringList{"-S", "-s", keyDir + "/" + key + ".key", "-m", file} + extra);
    if (run.exitCode != 0)
        qFatal("minisign failed: %s", run.err.constData());
    return readFile(file + ".minisig");
}

QString timestamped(qint64 t)
{
    return QStringLiteral("timestamp:%1\tfile:update.xml\thashed").arg(t);
}

// A gzip stream of n zero bytes, made without holding them: a small body that inflates past any
// sane manifest.
std::string gzipOfZeros(qint64 n)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    for (qint64 left = n; left >= 0;) {
        const size_t take = size_t(std::min<qint64>(left, qint64(zeros.size())));
        left -= qint64(take);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
        stream.avail_in = uInt(take);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
        if (flush == Z_FINISH)
            break;
    }
    deflateEnd(&stream);
    return out;
}

// A test key's id as minisign wrote it into the public key's comment.
QByteArray keyId(const QString &name)
{
    return readFile(QStringLiteral(TEST_KEY_DIR "/%1.pub").arg(name))
        .split('\n')
        .first()
        .split(' ')
        .last();
}

// What a hostile or broken server hands out in a row: the manifest and its signature file (none:
// the signature URL answers 404).
struct Served {
    QByteArray manifest;
    std::optional<QByteArray> signature;
};
using Attack = std::function<Served(const QByteArray &release)>;

} // namespace

Q_DECLARE_METATYPE(Attack)

// The keyed build against a server that tries to make it install what the publisher never signed.
// The installation always matches the genuine release, so a manifest that is accepted ends the run
// with 0 and no window, and a refused one with 1, before any file is requested.
class TrustTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_state = std::make_unique<QTemporaryDir>();
        m_install = std::make_unique<QTemporaryDir>();
        writeFile(m_install->filePath("app"), "app v2");
        writeFile(m_install->filePath("lib/core.so"), "core v2");
    }

    void hostileServers_data()
    {
        QTest::addColumn<Attack>("attack");
        QTest::addColumn<int>("exitCode");
        const auto signedBy = [](const QString &key, const QStringList &extra = {}) {
            return Attack([=](const QByteArray &m) { return Served{m, sign(m, key, extra)}; });
        };
        QTest::newRow("signed by the first key") << signedBy("first") << 0;
        QTest::newRow("signed by the second key") << signedBy("second") << 0;
        QTest::newRow("legacy signature of the bytes themselves") << signedBy("first", {"-l"}) << 0;
        QTest::newRow("no signature") << Attack([](const QByteArray &m) {
            return Served{m, std::nullopt};
        }) << 1;
        QTest::newRow("signed by a key that is not trusted") << signedBy("stranger") << 1;
        QTest::newRow("manifest changed after signing") << Attack([](const QByteArray &m) {
            QByteArray changed = m;
            changed.replace(md5Of("app v2").toUtf8(), md5Of("app v1").toUtf8());
            return Served{changed, sign(m, "first")};
        }) << 1;
        QTest::newRow("trusted comment changed") << Attack([](const QByteArray &m) {
            QByteArray signature = sign(m, "first", {"-t", timestamped(100)});
            signature.replace("timestamp:100", "timestamp:999");
            return Served{m, signature};
        }) << 1;
        QTest::newRow("signature truncated") << Attack([](const QByteArray &m) {
            return Served{m, sign(m, "first").left(150)};
        }) << 1;
        QTest::newRow("signature not base64") << Attack([](const QByteArray &m) {
            QByteArray signature = sign(m, "first");
            signature[signature.indexOf('\n') + 5] = '*';
            return Served{m, signature};
        }) << 1;
        QTest::newRow("signature file past 16 KiB") << Attack([](const QByteArray &m) {
            // The untrusted comment is not signed: only the size can refuse this one.
            QByteArray padded = sign(m, "first");
            padded.insert(padded.indexOf('\n'), QByteArray(17000, 'x'));
            return Served{m, padded};
        }) << 1;
        // Encoded forms are part of what is signed: accepted with the manifest, refused when one
        // is slipped in afterwards.
        const auto withForm = [](const QByteArray &m) {
            QByteArray encoded = m;
            const int end = encoded.indexOf("/>\n");
            encoded.replace(end, 3,
                            ">\n    <zstd href=\"updater-encodings/x.zst\" size=\"3\" sha256=\"" +
                                QByteArray(64, 'A') + "\"/>\n  </file>\n");
            return encoded;
        };
        QTest::newRow("signed with an encoded form") << Attack([=](const QByteArray &m) {
            return Served{withForm(m), sign(withForm(m), "first")};
        }) << 0;
        QTest::newRow("an encoded form added after signing") << Attack([=](const QByteArray &m) {
            return Served{withForm(m), sign(m, "first")};
        }) << 1;
        // A removal is vouched for as a file is: by its SHA-256 too.
        for (const bool sha256 : {true, false}) {
            QTest::addRow("signed with a removal %s its sha256", sha256 ? "with" : "without")
                << Attack([=](const QByteArray &m) {
                       QByteArray removing = m;
                       removing.insert(removing.lastIndexOf("</files>"),
                                       "  <remove path=\"gone.dll\" md5=\"" +
                                           md5Of("gone").toUtf8() + "\"" +
                                           (sha256 ? " sha256=\"" + sha256Of("gone").toUtf8() + "\""
                                                   : QByteArray()) +
                                           "/>\n");
                       return Served{removing, sign(removing, "first")};
                   })
                << (sha256 ? 0 : 1);
        }
        // Only the first entry loses the attribute.
        for (const char *attribute : {"sha256", "size"}) {
            QTest::addRow("signed, but an entry lacks its %s", attribute)
                << Attack([=](const QByteArray &m) {
                       QByteArray weak = m;
                       const QByteArray name = QByteArray(" ") + attribute + "=";
                       const int at = weak.indexOf(name);
                       weak.remove(at, weak.indexOf('"', at + name.size() + 1) - at + 1);
                       return Served{weak, sign(weak, "first")};
                   })
                << 1;
        }
    }

    void hostileServers()
    {
        QFETCH(Attack, attack);
        QFETCH(int, exitCode);
        const Served served = attack(genuineManifest());
        TestServer server;
        server.serve("/update.xml", served.manifest);
        if (served.signature)
            server.serve("/update.xml.minisig", *served.signature);
        const auto before = treeSnapshot(m_install->path());

        QCOMPARE(runKeyed(server.url("/update.xml")).exitCode, exitCode);
        // The release's files, that is: an accepted signing time raises the installation's floor.
        auto after = treeSnapshot(m_install->path());
        QCOMPARE(after.remove(floorFileName), exitCode == 0 ? 1 : 0);
        QCOMPARE(after, before);
        QStringList asked;
        for (const auto &request : server.requests())
            asked.append(QString::fromStdString(request.target));
        QCOMPARE(asked, (QStringList{"/update.xml", "/update.xml.minisig"}));
    }

    // A refusal says enough to act on: the key that signed and the keys this build trusts, as
    // minisign shows them; both signing times of a rollback and where the floor is kept.
    void refusalsNameKeysAndFloors()
    {
        const QByteArray manifest = genuineManifest();
        TestServer server;
        server.serve("/update.xml", manifest);
        server.serve("/update.xml.minisig", sign(manifest, "stranger"));
        ProgramRun run = runKeyed(server.url("/update.xml"));
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("made by key " + keyId("stranger") +
                                  ", which this updater does "
                                  "not trust (it trusts " +
                                  keyId("first") + ", " + keyId("second") + ")"),
                 run.err.constData());

        server.serve("/update.xml.minisig", sign(manifest, "first", {"-t", timestamped(2000)}));
        QCOMPARE(runKeyed(server.url("/update.xml")).exitCode, 0);
        server.serve("/update.xml.minisig", sign(manifest, "first", {"-t", timestamped(1000)}));
        run = runKeyed(server.url("/update.xml"));
        QCOMPARE(run.exitCode, 1);
        for (const QByteArray &part :
             {QByteArray("signed at 1970-01-01T00:16:40Z (timestamp:1000)"),
              QByteArray("signed at 1970-01-01T00:33:20Z (timestamp:2000)"),
              QFile::encodeName(m_install->filePath(floorFileName))})
            QVERIFY2(run.err.contains(part), run.err.constData());
        QVERIFY2(!run.err.contains("ahead of this machine's clock"), run.err.constData());

        // A floor in the future was not reached by any release: the line says so.
        const qint64 future = QDateTime::currentSecsSinceEpoch() + 10 * 365 * 86400;
        server.serve("/update.xml.minisig", sign(manifest, "first", {"-t", timestamped(future)}));
        QCOMPARE(runKeyed(server.url("/update.xml")).exitCode, 0);
        server.serve("/update.xml.minisig", sign(manifest, "first", {"-t", timestamped(3000)}));
        run = runKeyed(server.url("/update.xml"));
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("that floor lies ahead of this machine's clock"),
                 run.err.constData());

        // What a signed manifest must list is named.
        const QByteArray unsized = manifestWithout(manifest, "size");
        server.serve("/update.xml", unsized);
        server.serve("/update.xml.minisig", sign(unsized, "first", {"-t", timestamped(future)}));
        run = runKeyed(server.url("/update.xml"));
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("a signed manifest must list a size for every file (app has "
                                  "none)"),
                 run.err.constData());
    }

    // --version tells which build a person has, without a display and without arguments.
    void versionNamesTheTrustedKeys()
    {
        ProgramOptions bare;
        bare.environment.remove("DISPLAY");
        bare.environment.remove("QT_QPA_PLATFORM");
        const ProgramRun run = runProgram(appKeyedUpdaterBinary(), {"--version"}, bare);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, "updater " UPDATER_VERSION "\ntrusted keys: " + keyId("first") + ", " +
                              keyId("second") + "\napplication: demo.app\n");
    }

    // The signature sits beside the manifest, before its query.
    void signatureUrlKeepsTheQuery()
    {
        const QByteArray manifest = genuineManifest();
        TestServer server;
        server.serve("/update.xml", manifest);
        server.serve("/update.xml.minisig", sign(manifest, "first"));
        QCOMPARE(runKeyed(server.url("/update.xml?channel=beta")).exitCode, 0);
        QCOMPARE(server.requests().at(1).target, std::string("/update.xml.minisig?channel=beta"));
    }

    // Signing times only go up for a manifest URL: an older one is a replay of an older release.
    // An equal one is the same release again. Only a run whose every check passed records.
    void olderManifestsAreRefused()
    {
        struct Step {
            QString comment;
            bool withSha256;
            int exitCode;
        };
        const QList<Step> steps{
            {timestamped(200), true, 0},
            {timestamped(100), true, 1},  // older
            {timestamped(200), true, 0},  // equal
            {timestamped(500), false, 1}, // refused for its entries, so 500 is not recorded
            {timestamped(400), true, 0},
            {"no time here", true, 1}, // a timestamp was recorded before
            {timestamped(399), true, 1},
        };
        TestServer server;
        for (const Step &step : steps) {
            QByteArray manifest = genuineManifest();
            if (!step.withSha256)
                manifest = manifestWithout(manifest, "sha256");
            server.serve("/update.xml", manifest);
            server.serve("/update.xml.minisig", sign(manifest, "first", {"-t", step.comment}));
            QVERIFY2(runKeyed(server.url("/update.xml")).exitCode == step.exitCode,
                     qPrintable(step.comment));
        }
        // Another URL has a history of its own.
        const QByteArray manifest = genuineManifest();
        server.serve("/other.xml", manifest);
        server.serve("/other.xml.minisig", sign(manifest, "first", {"-t", "no time here"}));
        QCOMPARE(runKeyed(server.url("/other.xml")).exitCode, 0);
    }

    // A writer of the installation plants a floor far ahead of the clock: a manifest signed within
    // a day of the clock is still accepted, its time becomes the floor, and one line says so; one
    // signed long ago is still held to the planted floor.
    void aFloorAheadOfTheClockDoesNotHoldBackGenuineReleases()
    {
        const QByteArray manifest = genuineManifest();
        TestServer server;
        server.serve("/update.xml", manifest);
        const QString url = server.url("/update.xml");
        const qint64 planted = 99999999999; // 5138-11-16
        const QString floor = m_install->filePath(floorFileName);
        writeFile(floor, QStringLiteral("{\"format\": 1, \"manifests\": {\"%1\": \"%2\"}}")
                             .arg(url)
                             .arg(planted)
                             .toUtf8());
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        server.serve("/update.xml.minisig",
                     sign(manifest, "first", {"-t", timestamped(now - 3 * 86400)}));
        ProgramRun run = runKeyed(url);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("5138-11-16"), run.err.constData());

        server.serve("/update.xml.minisig", sign(manifest, "first", {"-t", timestamped(now - 60)}));
        run = runKeyed(url);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err.count("lay ahead of this machine's clock (5138-11-16"), 1);
        QVERIFY(readFile(floor).contains(QByteArray::number(now - 60)));
        QVERIFY(!readFile(floor).contains(QByteArray::number(planted)));
        // The floor is the genuine one again: an older signature is a rollback, a same one passes
        // without a word.
        run = runKeyed(url);
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(!run.err.contains("ahead of"), run.err.constData());
        server.serve("/update.xml.minisig",
                     sign(manifest, "first", {"-t", timestamped(now - 3600)}));
        QCOMPARE(runKeyed(url).exitCode, 1);
    }

    // A floor file that is no regular file is not read (a FIFO would hold every start, a link to
    // /dev/zero be read without end): the check goes on with the floors kept elsewhere, and
    // the accepted time is written as a regular file in its place.
    void aFloorThatIsNoRegularFileIsNotRead_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a FIFO") << "fifo";
        QTest::newRow("a link to /dev/zero") << "device";
        // A higher floor, past the bound of what is read: unread, so the older time passes.
        QTest::newRow("larger than its bound") << "large";
    }

    void aFloorThatIsNoRegularFileIsNotRead()
    {
        QFETCH(QString, kind);
        const QString floor = m_install->filePath(floorFileName);
        const QByteArray manifest = genuineManifest();
        TestServer server;
        server.serve("/update.xml", manifest);
        if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(floor).constData(), 0644), 0);
        else if (kind == "device")
            QVERIFY(QFile::link("/dev/zero", floor));
        else
            writeFile(floor, "{\"format\": 1, \"manifests\": {\"" +
                                 server.url("/update.xml").toUtf8() + "\": \"5000\"}}" +
                                 QByteArray(2 << 20, ' '));
        server.serve("/update.xml.minisig", sign(manifest, "first", {"-t", timestamped(2000)}));
        QCOMPARE(runKeyed(server.url("/update.xml")).exitCode, 0);
        const QFileInfo written(floor);
        QVERIFY(written.isFile() && !written.isSymLink());
        QVERIFY(readFile(floor).contains("2000"));
    }

    // The floor belongs to the installation: another user, a deleted cache, or the per-user file
    // of earlier updaters alone cannot lower it, and a check that accepts nothing newer writes
    // nothing.
    void theFloorBelongsToTheInstallation()
    {
        TestServer server;
        const QString url = server.url("/update.xml");
        const auto serveSignedAt = [&](qint64 time) {
            const QByteArray manifest = genuineManifest();
            server.serve("/update.xml", manifest);
            server.serve("/update.xml.minisig", sign(manifest, "first", {"-t", timestamped(time)}));
        };
        QTemporaryDir userA, userB;
        serveSignedAt(2000);
        QCOMPARE(runKeyed(url, userA.path()).exitCode, 0);
        const QFileInfo floorFile(m_install->filePath(floorFileName));
        // The check cache and the kept manifest have rules of their own; the floor's store is this
        // test's.
        const auto floorStore = [&] {
            QStringList stores;
            for (const QString &path : treeSnapshot(userA.path()).keys()) {
                if (path.contains("floors-"))
                    stores.append(path + " " + QString::number(inodeOf(userA.filePath(path))));
            }
            return stores;
        };
        const QStringList storeA = floorStore();
        QCOMPARE(storeA.size(), 1);
        const QDateTime floorWritten = floorFile.lastModified();
        const ino_t floorInode = inodeOf(floorFile.filePath());
        QCOMPARE(runKeyed(url, userA.path()).exitCode, 0); // the same again: nothing written
        QCOMPARE(floorStore(), storeA);
        QCOMPARE(QFileInfo(floorFile.filePath()).lastModified(), floorWritten);
        QCOMPARE(inodeOf(floorFile.filePath()), floorInode);

        serveSignedAt(1000);
        QCOMPARE(runKeyed(url, userB.path()).exitCode, 1); // another user's home
        QVERIFY(QFile::remove(floorFile.filePath()));
        QCOMPARE(runKeyed(url, userA.path()).exitCode, 1); // the store holds it
        serveSignedAt(2000);
        QCOMPARE(runKeyed(url, userA.path()).exitCode, 0); // and puts the file back
        QVERIFY(floorFile.exists());
        QVERIFY(QDir(userA.filePath("cache")).removeRecursively());
        serveSignedAt(1000);
        QCOMPARE(runKeyed(url, userA.path()).exitCode, 1); // a deleted cache

        // What earlier updaters kept per user still counts.
        writeFile(userB.filePath("data/updater/manifest-timestamps.json"),
                  QStringLiteral(R"({"format":1,"manifests":{"%1":"3000"}})").arg(url).toUtf8());
        serveSignedAt(2500);
        QCOMPARE(runKeyed(url, userB.path()).exitCode, 1);
        serveSignedAt(3000);
        QCOMPARE(runKeyed(url, userB.path()).exitCode, 0);
        serveSignedAt(2500);
        QCOMPARE(runKeyed(url, userA.path()).exitCode, 1); // 3000 now stands for the installation
    }

    // A build bound to "demo.app" takes a signature only when its trusted comment holds that
    // whole word; a build bound to nothing takes any.
    void signaturesBoundToTheApplication_data()
    {
        QTest::addColumn<bool>("bound");
        QTest::addColumn<QString>("comment");
        QTest::addColumn<int>("exitCode");
        // clang-format off
        QTest::newRow("named, after a space") << true << "timestamp:100 app:demo.app" << 0;
        QTest::newRow("named, after a tab") << true << "timestamp:100\tapp:demo.app" << 0;
        QTest::newRow("named first") << true << "app:demo.app timestamp:100" << 0;
        QTest::newRow("not named") << true << "timestamp:100" << 1;
        QTest::newRow("another application") << true << "timestamp:100 app:other" << 1;
        QTest::newRow("a longer name") << true << "timestamp:100 app:demo.apps" << 1;
        QTest::newRow("a shorter name") << true << "timestamp:100 app:demo" << 1;
        QTest::newRow("inside another word") << true << "timestamp:100 file:app:demo.app" << 1;
        QTest::newRow("a build bound to nothing") << false << "timestamp:100 app:other" << 0;
        // clang-format on
    }

    void signaturesBoundToTheApplication()
    {
        QFETCH(bool, bound);
        QFETCH(QString, comment);
        QFETCH(int, exitCode);
        TestServer server;
        const QByteArray manifest = genuineManifest();
        server.serve("/update.xml", manifest);
        server.serve("/update.xml.minisig", sign(manifest, "first", {"-t", comment}));
        const QString binary = bound ? appKeyedUpdaterBinary() : keyedUpdaterBinary();
        const ProgramRun run =
            runProgram(binary, argumentsFor(server.url("/update.xml")), options());
        QCOMPARE(run.exitCode, exitCode);
        if (exitCode == 0) {
            // The time after a space is the signing time: an older one is a rollback.
            server.serve("/update.xml.minisig",
                         sign(manifest, "first", {"-t", "timestamp:99 app:demo.app"}));
            QCOMPARE(
                runProgram(binary, argumentsFor(server.url("/update.xml")), options()).exitCode, 1);
        } else {
            QVERIFY2(run.err.contains("does not name this application"), run.err.constData());
        }
    }

    // A signature's expiry: one past refuses the manifest (a mirror serving an old release for
    // ever), naming both times and the key; one ahead is taken; none is taken unless the build
    // requires one; one that cannot be read is never taken as none.
    void signaturesThatExpire_data()
    {
        QTest::addColumn<bool>("required");
        QTest::addColumn<QString>("expiry");     // the words after the signing time
        QTest::addColumn<QByteArray>("refusal"); // empty: taken
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QString past = QStringLiteral("expires:%1").arg(now - 60);
        const QString ahead = QStringLiteral("expires:%1").arg(now + 86400);
        const QByteArray expired =
            "expired at " +
            QDateTime::fromSecsSinceEpoch(now - 60, Qt::UTC).toString(Qt::ISODate).toUtf8() +
            QStringLiteral(" (%1)").arg(past).toUtf8();
        const QByteArray unreadable = "expiry cannot be read";
        // clang-format off
        QTest::newRow("past") << false << past << expired;
        QTest::newRow("ahead") << false << ahead << QByteArray();
        QTest::newRow("none") << false << QString() << QByteArray();
        QTest::newRow("none, where one is required") << true << QString() << QByteArray("names no expiry (expires:N)");
        QTest::newRow("ahead, where one is required") << true << ahead << QByteArray();
        QTest::newRow("past, where one is required") << true << past << expired;
        QTest::newRow("twice") << false << ahead + " " + past << unreadable;
        QTest::newRow("twice, the same") << false << ahead + " " + ahead << unreadable;
        QTest::newRow("not a number") << false << QStringLiteral("expires:soon") << unreadable;
        QTest::newRow("empty") << false << QStringLiteral("expires:") << unreadable;
        QTest::newRow("a sign") << false << QStringLiteral("expires:-5") << unreadable;
        // clang-format on
    }

    void signaturesThatExpire()
    {
        QFETCH(bool, required);
        QFETCH(QString, expiry);
        QFETCH(QByteArray, refusal);
        TestServer server;
        const QByteArray manifest = genuineManifest();
        const qint64 signedAt = QDateTime::currentSecsSinceEpoch() - 3600;
        server.serve("/update.xml", manifest);
        server.serve("/update.xml.minisig",
                     sign(manifest, "first",
                          {"-t", QStringLiteral("timestamp:%1 %2").arg(signedAt).arg(expiry)}));
        const QString binary = required ? expiryKeyedUpdaterBinary() : keyedUpdaterBinary();
        const ProgramRun run =
            runProgram(binary, argumentsFor(server.url("/update.xml")), options());
        QCOMPARE(run.exitCode, refusal.isEmpty() ? 0 : 1);
        if (refusal.isEmpty())
            return;
        QVERIFY2(run.err.contains(refusal) && run.err.contains("key " + keyId("first")),
                 run.err.constData());
        if (refusal.startsWith("expired"))
            QVERIFY2(run.err.contains(
                         "this machine's clock reads " +
                         QDateTime::currentDateTimeUtc().toString(Qt::ISODate).left(13).toUtf8()),
                     run.err.constData());
    }

    // Two updaters of two installations record at once, over and over: each keeps its own floor.
    void twoInstallationsRecordAtOnce()
    {
        TestServer server;
        QTemporaryDir user, second;
        writeFile(second.filePath("app"), "app v2");
        writeFile(second.filePath("lib/core.so"), "core v2");
        const QString installs[] = {m_install->path(), second.path()};
        const QByteArray manifest = genuineManifest();
        const auto run = [&](int which) {
            return runProgram(keyedUpdaterBinary(),
                              {"WebXmlPath:" + server.url("/" + std::to_string(which) + ".xml"),
                               "WebPath:http://127.0.0.1:1/files", "OutPath:" + installs[which],
                               "ReStart:app"},
                              options(user.path()));
        };
        for (const qint64 time : {100, 200, 300}) {
            server.serve("/0.xml", manifest);
            server.serve("/0.xml.minisig", sign(manifest, "first", {"-t", timestamped(time)}));
            server.serve("/1.xml", manifest);
            server.serve("/1.xml.minisig", sign(manifest, "first", {"-t", timestamped(time + 1)}));
            auto first = std::async(std::launch::async, [&] { return run(0).exitCode; });
            auto other = std::async(std::launch::async, [&] { return run(1).exitCode; });
            QCOMPARE(first.get(), 0);
            QCOMPARE(other.get(), 0);
        }
        for (int which : {0, 1}) {
            server.serve(QStringLiteral("/%1.xml.minisig").arg(which).toStdString(),
                         sign(manifest, "first", {"-t", timestamped(299)}));
            QCOMPARE(run(which).exitCode, 1);
        }
    }

    // Manifest and signature are revalidated as a pair: when either answers 200, both are taken
    // fresh, so a kept manifest never meets a signature it was not signed with.
    void revalidatedAsAPair()
    {
        TestServer server;
        QByteArray manifest = genuineManifest();
        const auto serve = [&](const QByteArray &m, const QByteArray &sig, const char *mTag,
                               const char *sigTag) {
            TestServer::Reply mr, sr;
            mr.body = m.toStdString();
            mr.etag = mTag;
            sr.body = sig.toStdString();
            sr.etag = sigTag;
            server.serve("/update.xml", mr);
            server.serve("/update.xml.minisig", sr);
        };
        const auto lastRequests = [&](size_t n) {
            QStringList out;
            const auto all = server.requests();
            for (size_t i = all.size() - n; i < all.size(); ++i)
                out.append(QString::fromStdString(all[i].target) +
                           (all[i].hasHeader("If-None-Match") ? " conditional" : ""));
            return out;
        };
        serve(manifest, sign(manifest, "first", {"-t", timestamped(100)}), "\"m1\"", "\"s1\"");
        QCOMPARE(runKeyed(server.url("/update.xml")).exitCode, 0);
        QCOMPARE(lastRequests(2), (QStringList{"/update.xml", "/update.xml.minisig"}));

        QCOMPARE(runKeyed(server.url("/update.xml")).exitCode, 0); // both 304
        QCOMPARE(lastRequests(2),
                 (QStringList{"/update.xml conditional", "/update.xml.minisig conditional"}));

        // Re-signed, same manifest: the 200 for the signature brings the manifest again, whole.
        serve(manifest, sign(manifest, "first", {"-t", timestamped(200)}), "\"m1\"", "\"s2\"");
        QCOMPARE(runKeyed(server.url("/update.xml")).exitCode, 0);
        QCOMPARE(lastRequests(3), (QStringList{"/update.xml conditional",
                                               "/update.xml.minisig conditional", "/update.xml"}));

        // A new manifest: its signature is asked for plainly.
        manifest.replace("</files>", "  <info MSG=\"3\"/>\n</files>");
        serve(manifest, sign(manifest, "first", {"-t", timestamped(300)}), "\"m3\"", "\"s3\"");
        QCOMPARE(runKeyed(server.url("/update.xml")).exitCode, 0);
        QCOMPARE(lastRequests(2), (QStringList{"/update.xml conditional", "/update.xml.minisig"}));

        // An older signed pair served again is still refused, whatever was kept.
        serve(genuineManifest(), sign(genuineManifest(), "first", {"-t", timestamped(100)}),
              "\"m1\"", "\"s1\"");
        QCOMPARE(runKeyed(server.url("/update.xml")).exitCode, 1);
    }

    // A build without keys fetches no signature and reads the newer attributes as before.
    void unkeyedBuildFetchesNoSignature()
    {
        TestServer server;
        server.serve("/update.xml", genuineManifest());
        const QStringList arguments = argumentsFor(server.url("/update.xml"));
        QCOMPARE(runProgram(updaterBinary(), arguments, options()).exitCode, 0);
        QCOMPARE(server.requestCount(), size_t(1));
    }

    // Bodies are bounded in every build: a manifest past 64 MiB, or a small gzip body that
    // inflates to 1 GiB, is refused without being held.
    void oversizedManifests_data()
    {
        QTest::addColumn<bool>("bomb");
        // The bomb first, so the peak it reports is its own.
        QTest::newRow("gzip bomb of 1 GiB") << true;
        QTest::newRow("64 MiB and one byte") << false;
    }

    void oversizedManifests()
    {
        QFETCH(bool, bomb);
        TestServer server;
        TestServer::Reply reply;
        if (bomb) {
            reply.body = gzipOfZeros(qint64(1) << 30);
            reply.headers["Content-Encoding"] = "gzip";
        } else {
            const QByteArray head = genuineManifest();
            reply.body = std::string(head.constData(), size_t(head.size() - 8)) +
                         std::string(size_t(64 << 20) - size_t(head.size()) + 9, ' ') + "</files>";
        }
        server.serve("/update.xml", reply);
        const auto before = treeSnapshot(m_install->path());
        QCOMPARE(runProgram(updaterBinary(), argumentsFor(server.url("/update.xml")), options())
                     .exitCode,
                 1);
        QCOMPARE(treeSnapshot(m_install->path()), before);
        rusage usage{};
        getrusage(RUSAGE_CHILDREN, &usage);
        const long peakMiB = usage.ru_maxrss / 1024;
        qInfo("largest child so far: %ld MiB", peakMiB);
        QVERIFY2(peakMiB < 400, qPrintable(QString::number(peakMiB)));
    }

private:
    // The genuine release: both installed files, with every digest and length.
    QByteArray genuineManifest() const
    {
        UpdateList files;
        for (const QString &path : {QStringLiteral("app"), QStringLiteral("lib/core.so")}) {
            const QByteArray bytes = readFile(m_install->filePath(path));
            files.append(UpdateEntry(path, md5Of(bytes), sha256Of(bytes), bytes.size()));
        }
        return manifestXml(files);
    }

    static QByteArray manifestWithout(const QByteArray &manifest, const char *attribute)
    {
        QString text = QString::fromUtf8(manifest);
        text.remove(QRegularExpression(QStringLiteral(" %1=\"[^\"]*\"").arg(attribute)));
        return text.toUtf8();
    }

    QStringList argumentsFor(const QString &manifestUrl) const
    {
        return {"WebXmlPath:" + manifestUrl, "WebPath:http://127.0.0.1:1/files",
                "OutPath:" + m_install->path(), "ReStart:app"};
    }

    // The per-user state lives in this test's own folder (or in user, another user's), kept
    // across the runs of one test function.
    ProgramOptions options(const QString &user = QString()) const
    {
        const QDir home(user.isEmpty() ? m_state->path() : user);
        ProgramOptions options;
        options.environment.insert("XDG_DATA_HOME", home.filePath("data"));
        options.environment.insert("XDG_CACHE_HOME", home.filePath("cache"));
        return options;
    }

    ProgramRun runKeyed(const QString &manifestUrl, const QString &user = QString()) const
    {
        return runProgram(keyedUpdaterBinary(), argumentsFor(manifestUrl), options(user));
    }

    static ino_t inodeOf(const QString &path)
    {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
    }

    std::unique_ptr<QTemporaryDir> m_state;
    std::unique_ptr<QTemporaryDir> m_install;
};

QTEST_GUILESS_MAIN(TrustTest)
#include "tst_trust.moc"
