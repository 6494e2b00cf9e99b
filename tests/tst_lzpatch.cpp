#include "LzPatchEncoder.h"
#include "TestFiles.h"
#include "update/net/LzPatch.h"
#include "update/net/LzPatchDecoder.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <lzma.h>

#include <array>
#include <functional>
#include <limits>
#include <vector>

namespace {

struct Decoded {
    bool fed = false;
    bool finished = false;
    QString failure;
    QByteArray bytes;
};

// The patch applied to base for a file of expected bytes, fed in pieces of piece bytes.
Decoded decode(const QByteArray &base, const QByteArray &patch, qint64 expected, int piece)
{
    Decoded out;
    std::vector<char> output(size_t(std::max<qint64>(expected, 1)));
    LzPatchDecoder decoder(base, expected, output.data());
    qint64 shown = 0;
    out.fed = true;
    for (int at = 0; at < patch.size() && out.fed; at += piece) {
        const Result<> fed =
            decoder.feed(patch.constData() + at, size_t(std::min(piece, patch.size() - at)),
                         [&](const char *data, size_t size) {
                             if (data != output.data() + shown)
                                 return false;
                             shown += qint64(size);
                             return true;
                         });
        out.fed = bool(fed);
        out.failure = fed.problem();
    }
    out.finished = decoder.finished();
    if (out.finished)
        out.bytes = QByteArray(output.data(), int(shown));
    return out;
}

QByteArray packed(const QByteArray &plain)
{
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    options.dict_size = LZMA_DICT_SIZE_MIN;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    QByteArray out(plain.size() + 1024, '\0');
    size_t written = 0;
    lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t *>(plain.constData()),
                           size_t(plain.size()), reinterpret_cast<uint8_t *>(out.data()), &written,
                           size_t(out.size()));
    out.resize(int(written));
    return out;
}

// A patch written by hand: its triples and its diff and extra streams, and a last look at the
// header and the packed streams before they are put together.
struct Crafted {
    qint64 newSize = 32;
    std::vector<std::array<qint64, 3>> triples;
    QByteArray diff, extra;
    std::function<void(lzpatch::Header &, QByteArray (&)[3])> tweak;
    bool otherMagic = false;

    QByteArray bytes() const
    {
        QByteArray control;
        for (const auto &triple : triples) {
            for (const qint64 value : triple) {
                char number[8];
                qToLittleEndian<qint64>(value, number);
                control.append(number, 8);
            }
        }
        const QByteArray plains[3] = {control, diff, extra};
        QByteArray streams[3];
        lzpatch::Header header;
        header.newSize = quint64(newSize);
        for (int i = 0; i < 3; ++i) {
            streams[i] = packed(plains[i]);
            header.streams[i] = {quint64(streams[i].size()), quint64(plains[i].size()),
                                 LZMA_DICT_SIZE_MIN};
        }
        if (tweak)
            tweak(header, streams);
        QByteArray bytes = lzpatch::encodeHeader(header) + streams[0] + streams[1] + streams[2];
        if (otherMagic)
            bytes[3] = 'X';
        return bytes;
    }
};

const QByteArray lieBase = QByteArray("0123456789abcdef").repeated(4); // 64 bytes

} // namespace

Q_DECLARE_METATYPE(Crafted)

// The second patch form: bsdiff's layout with its streams in LZMA2. What the tool makes applies
// to exactly the bytes it was made for, and a patch that lies in any part is refused, never
// followed outside the base, the output or the streams.
class LzPatchTest : public QObject {
    Q_OBJECT

private slots:
    void roundTrips_data()
    {
        QTest::addColumn<QByteArray>("base");
        QTest::addColumn<QByteArray>("target");
        const QByteArray program = compiledProgram(false), changed = compiledProgram(true);
        QVERIFY(!program.isEmpty() && !changed.isEmpty() && program != changed);
        QTest::newRow("a program with one function changed") << program << changed;
        const QByteArray random = incompressible(300000, 1);
        QByteArray inserted = random;
        inserted.insert(1000, incompressible(5000, 2));
        inserted.replace(200000, 16, "sixteen new byte");
        QTest::newRow("bytes inserted and replaced") << random << inserted;
        QTest::newRow("longer than its base") << random.left(1000) << random;
        QTest::newRow("shorter than its base") << random << random.mid(5000, 1000);
        QTest::newRow("nothing in common") << incompressible(5000, 3) << incompressible(7000, 4);
        QTest::newRow("a one-byte base") << QByteArray("x") << QByteArray("xxxyx");
        QTest::newRow("one byte") << random << QByteArray("q");
    }

    // Made, then applied fed whole, in small pieces and one byte at a time: the target's bytes
    // exactly, shown once, in place; the same inputs make the same patch.
    void roundTrips()
    {
        QFETCH(QByteArray, base);
        QFETCH(QByteArray, target);
        QString error;
        const QByteArray patch = makeLzPatch(base, target, error);
        QVERIFY2(!patch.isEmpty(), qPrintable(error));
        QCOMPARE(makeLzPatch(base, target, error), patch);
        for (const int piece : {patch.size(), 4096, 7, 1}) {
            const Decoded decoded = decode(base, patch, target.size(), piece);
            QVERIFY2(decoded.fed && decoded.finished, qPrintable(decoded.failure));
            QVERIFY(decoded.bytes == target);
        }
    }

    // bsdiff's layout is what makes a moved program small: the changed program's patch is a
    // fraction of zstd's from the same base, the decoded bytes the same.
    void aProgramsPatchIsSmallerThanZstds()
    {
        const QByteArray program = compiledProgram(false), changed = compiledProgram(true);
        QString error;
        const QByteArray patch = makeLzPatch(program, changed, error);
        QTemporaryDir dir;
        QFile base(dir.filePath("base")), target(dir.filePath("target"));
        QVERIFY(base.open(QIODevice::WriteOnly) && base.write(program) == program.size());
        QVERIFY(target.open(QIODevice::WriteOnly) && target.write(changed) == changed.size());
        base.close();
        target.close();
        QProcess zstd;
        zstd.start("zstd",
                   {"-19", "-q", "-c", "--patch-from=" + base.fileName(), target.fileName()});
        QVERIFY(zstd.waitForFinished(60000) && zstd.exitCode() == 0);
        const qint64 zstdSize = zstd.readAllStandardOutput().size();
        QVERIFY2(
            patch.size() * 100 <= zstdSize * 95,
            qPrintable(QStringLiteral("%1 against zstd's %2").arg(patch.size()).arg(zstdSize)));
    }

    void liesAreRefused_data()
    {
        QTest::addColumn<Crafted>("patch");
        QTest::addColumn<QString>("reason");
        const auto sound = [] {
            Crafted c;
            c.triples = {{16, 16, 0}};
            c.diff = QByteArray(16, '\0');
            c.extra = QByteArray("sixteen new byte");
            return c;
        };
        const auto with = [&](std::function<void(Crafted &)> change) {
            Crafted c = sound();
            change(c);
            return c;
        };
        const auto header = [&](std::function<void(lzpatch::Header &)> change) {
            return with([=](Crafted &c) {
                c.tweak = [=](lzpatch::Header &h, QByteArray(&)[3]) { change(h); };
            });
        };
        QTest::newRow("another magic")
            << with([](Crafted &c) { c.otherMagic = true; }) << "not an lzpatch";
        QTest::newRow("another size than the listed") << with([](Crafted &c) {
            c.newSize = 33;
            c.extra += 'x';
            c.triples = {{16, 17, 0}};
        }) << "the patch makes 33 bytes, the manifest lists 32";
        QTest::newRow("streams that do not add up to the size")
            << header([](lzpatch::Header &h) { h.streams[lzpatch::Extra].plain = 15; })
            << "do not add up";
        QTest::newRow("a control stream of part of a triple")
            << header([](lzpatch::Header &h) { h.streams[lzpatch::Control].plain = 23; })
            << "do not add up";
        QTest::newRow("a dictionary past the cap") << header([](lzpatch::Header &h) {
            h.streams[lzpatch::Diff].dictionary = lzpatch::largestDictionary + 1;
        }) << "dictionary";
        QTest::newRow("a stream's size past every bound")
            << header([](lzpatch::Header &h) { h.streams[lzpatch::Diff].packed = ~0ULL; })
            << "out of bounds";
        QTest::newRow("a negative add") << with([](Crafted &c) {
            c.triples = {{-1, 16, 0}, {17, 0, 0}};
        }) << "negative length";
        QTest::newRow("a negative copy") << with([](Crafted &c) {
            c.triples = {{16, -1, 0}, {0, 17, 0}};
        }) << "negative length";
        QTest::newRow("an add past the size") << with([](Crafted &c) {
            c.triples = {{40, 0, 0}};
            c.diff = QByteArray(32, '\0');
            c.extra.clear();
        }) << "writes past the listed size";
        QTest::newRow("a copy past the size") << with([](Crafted &c) {
            c.triples = {{0, 40, 0}};
            c.diff.clear();
            c.extra = QByteArray(32, 'e');
        }) << "writes past the listed size";
        QTest::newRow("an add that reads past the base's end") << with([](Crafted &c) {
            c.triples = {{0, 0, 60}, {16, 16, 0}};
        }) << "outside the base";
        QTest::newRow("a seek before the base") << with([](Crafted &c) {
            c.triples = {{16, 0, -17}, {0, 16, 0}};
        }) << "outside the base";
        QTest::newRow("a seek past the base") << with([](Crafted &c) {
            c.triples = {{16, 0, 49}, {0, 16, 0}};
        }) << "outside the base";
        QTest::newRow("a seek that would overflow") << with([](Crafted &c) {
            c.triples = {{16, 0, std::numeric_limits<qint64>::max()}, {0, 16, 0}};
        }) << "outside the base";
        QTest::newRow("triples that end before the file") << with([](Crafted &c) {
            c.triples = {{16, 0, 0}};
        }) << "end before the file";
        QTest::newRow("a stream that holds more than its header says") << with([](Crafted &c) {
            c.diff = QByteArray(20, '\0');
            c.tweak = [](lzpatch::Header &h, QByteArray(&)[3]) {
                h.streams[lzpatch::Diff].plain = 16;
            };
        }) << "holds more than its header says";
        QTest::newRow("a stream that ends before its triples do") << with([](Crafted &c) {
            c.tweak = [](lzpatch::Header &h, QByteArray(&streams)[3]) {
                streams[lzpatch::Extra] = packed("eight by");
                h.streams[lzpatch::Extra].packed = quint64(streams[lzpatch::Extra].size());
            };
        }) << "ends before its triples do";
        QTest::newRow("a stream cut short") << with([](Crafted &c) {
            c.tweak = [](lzpatch::Header &h, QByteArray(&streams)[3]) {
                streams[lzpatch::Extra].chop(2);
                h.streams[lzpatch::Extra].packed -= 2;
            };
        }) << "a stream";
        QTest::newRow("bytes after a stream's end") << with([](Crafted &c) {
            c.tweak = [](lzpatch::Header &h, QByteArray(&streams)[3]) {
                streams[lzpatch::Diff] += "zz";
                h.streams[lzpatch::Diff].packed += 2;
            };
        }) << "holds more than its header says";
        QTest::newRow("a stream that is not LZMA2") << with([](Crafted &c) {
            c.tweak = [](lzpatch::Header &, QByteArray(&streams)[3]) {
                streams[lzpatch::Diff] = QByteArray(streams[lzpatch::Diff].size(), '\xff');
            };
        }) << "not raw LZMA2";
    }

    // Each lie refused with its reason (or, cut short, never finished), whole or byte by byte;
    // bytes past the patch's end are refused as well.
    void liesAreRefused()
    {
        QFETCH(Crafted, patch);
        QFETCH(QString, reason);
        const QByteArray bytes = patch.bytes();
        for (const int piece : {bytes.size(), 1}) {
            const Decoded decoded = decode(lieBase, bytes, 32, piece);
            QVERIFY(!decoded.finished);
            QVERIFY2(!decoded.fed && decoded.failure.contains(reason), qPrintable(decoded.failure));
        }
        // The sound patch it was made from applies.
        Crafted c;
        c.triples = {{16, 16, 0}};
        c.diff = QByteArray(16, '\0');
        c.extra = QByteArray("sixteen new byte");
        const Decoded sound = decode(lieBase, c.bytes(), 32, 5);
        QVERIFY2(sound.finished, qPrintable(sound.failure));
        QCOMPARE(sound.bytes, QByteArray("0123456789abcdefsixteen new byte"));
        const Decoded longer = decode(lieBase, c.bytes() + "x", 32, 1000);
        QVERIFY(!longer.fed && longer.failure.contains("bytes follow the end of the patch"));
        // Cut short, it waits for the rest: the transfer's end finds it unfinished.
        const Decoded shorter = decode(lieBase, c.bytes().chopped(1), 32, 1000);
        QVERIFY(shorter.fed && !shorter.finished);
    }
};

QTEST_GUILESS_MAIN(LzPatchTest)
#include "tst_lzpatch.moc"
