#include "Programs.h"
#include "TestFiles.h"

#include "platform/files/Digest.h"
#include "platform/qt/Paths.h"
#include "update/base/DigestText.h"
#include "update/base/FileDigest.h"
#include "update/net/FileFeed.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

// The digests, from the library made for them, against known vectors and the system's own tools.
class DigestTest : public QObject {
    Q_OBJECT

private slots:
    void knownVectors_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("md5");
        QTest::addColumn<QString>("sha256");
        // clang-format off
        QTest::newRow("nothing") << QByteArray()
            << "D41D8CD98F00B204E9800998ECF8427E"
            << "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
        QTest::newRow("abc") << QByteArray("abc")
            << "900150983CD24FB0D6963F7D28E17F72"
            << "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
        QTest::newRow("a million a") << QByteArray(1000000, 'a')
            << "7707D6AE4E027C70EEA2A935C2296F21"
            << "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0";
        // clang-format on
    }

    void knownVectors()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, md5);
        QFETCH(QString, sha256);
        using Kind = os::Digest::Kind;
        QCOMPARE(digestText(os::Digest::of(Kind::Md5, bytes.constData(), size_t(bytes.size()))),
                 md5);
        QCOMPARE(digestText(os::Digest::of(Kind::Sha256, bytes.constData(), size_t(bytes.size()))),
                 sha256);
        // In pieces, and again after a finish, which starts the digest over.
        os::Digest pieces(Kind::Sha256);
        // Leaves bytes in the digest that reset must discard; otherwise the result below would
        // include "stale".
        pieces.add("stale", 5);
        pieces.reset();
        // 4099 is 64 * 64 + 3, so the pieces don't line up with SHA-256's 64-byte blocks. A
        // million bytes take 243 full pieces and a last one of 3943; for empty input the loop adds
        // nothing.
        for (int at = 0; at < bytes.size(); at += 4099)
            pieces.add(bytes.constData() + at, size_t(qMin(4099, int(bytes.size()) - at)));
        QCOMPARE(digestText(pieces.finish()), sha256);
        QCOMPARE(
            digestText(pieces.finish()),
            QStringLiteral("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
    }

    // Bytes decoded into a file are read back from it to be hashed. What the file holds is what
    // the digests say, however the reads fall (taken on the caller's thread or the pool's, in one
    // slice or several, fewer bytes than decoded); a read that fails fails the file.
    void bytesReadBackFromTheFile_data()
    {
        QTest::addColumn<int>("written");
        QTest::addColumn<int>("decoded");
        QTest::addColumn<bool>("readable");
        QTest::newRow("a few bytes, taken here") << 1000 << 1000 << true;
        QTest::newRow("handed to the pool") << 100 * 1024 << 100 * 1024 << true;
        QTest::newRow("several slices") << 3 * 1024 * 1024 + 5 << 3 * 1024 * 1024 + 5 << true;
        QTest::newRow("fewer bytes than decoded") << 1000 << 5000 << true;
        QTest::newRow("fewer, on the pool") << 70 * 1024 << 2 * 1024 * 1024 << true;
        QTest::newRow("unreadable, taken here") << 1000 << 1000 << false;
        QTest::newRow("unreadable, on the pool") << 2 * 1024 * 1024 << 2 * 1024 * 1024 << false;
    }

    void bytesReadBackFromTheFile()
    {
        QFETCH(int, written);
        QFETCH(int, decoded);
        QFETCH(bool, readable);
        QTemporaryDir dir;
        QByteArray bytes(written, '\0');
        QRandomGenerator(written).fillRange(reinterpret_cast<quint32 *>(bytes.data()),
                                            bytes.size() / 4);
        const QString path = dir.filePath("decoded.bin");
        writeFile(path, bytes);
        // A descriptor opened for writing only: every read of it fails (EBADF), as a failing disk's
        // would.
        os::OpenFile file(
            ::open(QFile::encodeName(path).constData(), readable ? O_RDONLY : O_WRONLY));
        QVERIFY(file.isOpen());
        TaskPool pool(2);
        FeedBudget pass(64 * 1024 * 1024);
        FileFeed feed(pool, pass, true);
        feed.addInFile(file, 0, std::size_t(decoded));
        const os::Status settled = feed.settle();
        const FileFeed::Digests digests = feed.finish();
        QCOMPARE(bool(settled), readable);
        if (!readable)
            return;
        using Kind = os::Digest::Kind;
        const auto digestOf = [&](Kind kind) {
            return QByteArray::fromStdString(
                os::Digest::of(kind, bytes.constData(), size_t(bytes.size())));
        };
        QCOMPARE(digests.md5, digestOf(Kind::Md5));
        QCOMPARE(digests.sha256, digestOf(Kind::Sha256));
    }

    // A file of 64 MiB and a few bytes, read through the updater's own digests: what md5sum and
    // sha256sum say of it.
    void aLargeFileAsTheSystemToolsSee()
    {
        QTemporaryDir dir;
        QByteArray bytes(64 * 1024 * 1024 + 3, '\0');
        QRandomGenerator random(7);
        random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), bytes.size() / 4);
        const QString path = dir.filePath("large.bin");
        writeFile(path, bytes);
        const auto tool = [&](const char *name) {
            return QString::fromLatin1(runProgram(name, {path}).out.left(64)).toUpper();
        };
        const Result<FileDigests> digests = fileDigests(path);
        QVERIFY(digests);
        QCOMPARE(digests->md5, tool("md5sum").left(32));
        QCOMPARE(digests->sha256, tool("sha256sum"));
        QCOMPARE(digests->size, qint64(bytes.size()));
        os::FileStamp stamp;
        stamp = qtos::stampOf(path).value();
        QCOMPARE(digestText(stampedFileMd5(path, stamp)), digests->md5);
    }
};

QTEST_GUILESS_MAIN(DigestTest)
#include "tst_digest.moc"
