/*
 * Rebuilds a file from its base and a patch of three raw LZMA2 streams. feed() gathers bytes,
 * checks the header as soon as it is complete, then waits for the whole patch. apply() opens one
 * liblzma decoder for each stream, and Apply::run() follows the control triples, writing straight
 * into the caller's output. A broken patch is noted as a Lie during the guarded run and put into
 * words after it. The sink is shown the file once, whole, after all three streams have ended as
 * the header said.
 */
#include "update/net/LzPatchDecoder.h"

#include "platform/files/MappingGuard.h"

#include <QtEndian>

#include <lzma.h>

#include <cstdint>
#include <limits>

namespace {

constexpr std::uint64_t largestPacked = std::uint64_t(1) << 62; // no sum of three overflows

// Why an apply stopped, told by the guarded loop, which holds nothing but plain values.
enum class Lie {
    None,
    NegativeLength,
    PastTheSize,
    OutsideTheBase,
    StreamEndsEarly,
    StreamTooLong,
    StreamBroken,
    FileEndsEarly,
};

Result<> fail(const QString &why)
{
    return Result<>::failure(why);
}

QString lieText(Lie lie)
{
    switch (lie) {
    case Lie::None:
        break;
    case Lie::NegativeLength:
        return QStringLiteral("a control triple asks for a negative length");
    case Lie::PastTheSize:
        return QStringLiteral("a control triple writes past the listed size");
    case Lie::OutsideTheBase:
        return QStringLiteral("a control triple reads outside the base");
    case Lie::StreamEndsEarly:
        return QStringLiteral("a stream ends before its triples do");
    case Lie::StreamTooLong:
        return QStringLiteral("a stream holds more than its header says");
    case Lie::StreamBroken:
        return QStringLiteral("a stream is not raw LZMA2");
    case Lie::FileEndsEarly:
        return QStringLiteral("the triples end before the file does");
    }
    return QString();
}

} // namespace

// The state of one application; header, base and output are borrowed and must outlive it. The
// streams start as LZMA_STREAM_INIT, which lzma_end() accepts, so the destructor also works when
// apply() returns before every decoder is made.
struct LzPatchDecoder::Apply {
    lzma_stream streams[lzpatch::Streams] = {LZMA_STREAM_INIT, LZMA_STREAM_INIT, LZMA_STREAM_INIT};
    // Plain bytes taken from each stream so far: run() loops on the control count, and ended()
    // compares each count with the header's.
    std::uint64_t produced[lzpatch::Streams] = {};
    const lzpatch::Header *header = nullptr;
    const unsigned char *base = nullptr;
    std::uint64_t baseSize = 0;
    unsigned char *output = nullptr;
    Lie lie = Lie::None;

    ~Apply()
    {
        for (lzma_stream &stream : streams)
            lzma_end(&stream);
    }

    // Exactly size bytes of the stream into out. What a stream gives beyond its header's plain
    // size is found at its end: every write is bounded by the output's size before it is read.
    bool read(int which, unsigned char *out, std::uint64_t size)
    {
        lzma_stream &stream = streams[which];
        while (size > 0) {
            // avail_out is a size_t, which may have only 32 bits, so a long run is read in steps
            // of at most 1 GiB.
            const size_t step = size_t(std::min<std::uint64_t>(size, std::uint64_t(1) << 30));
            stream.next_out = out;
            stream.avail_out = step;
            while (stream.avail_out > 0) {
                const size_t before = stream.avail_out, left = stream.avail_in;
                const lzma_ret ret = lzma_code(&stream, LZMA_RUN);
                // An end that comes just as the output fills is no error; it is early only while
                // bytes are still wanted.
                if (ret == LZMA_STREAM_END && stream.avail_out > 0) {
                    lie = Lie::StreamEndsEarly;
                    return false;
                }
                if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
                    lie = ret == LZMA_BUF_ERROR ? Lie::StreamEndsEarly : Lie::StreamBroken;
                    return false;
                }
                // liblzma answers LZMA_OK to a first call that makes no progress and
                // LZMA_BUF_ERROR only to the next. All the packed input was given at the start, so
                // no progress means the stream is cut short.
                if (stream.avail_out == before && stream.avail_in == left) {
                    lie = Lie::StreamEndsEarly;
                    return false;
                }
            }
            out += step;
            size -= step;
            produced[which] += step;
        }
        return true;
    }

    // The stream's end marker and nothing after it, its plain bytes all taken.
    bool ended(int which)
    {
        if (produced[which] != header->streams[which].plain) {
            lie = Lie::StreamTooLong;
            return false;
        }
        lzma_stream &stream = streams[which];
        unsigned char spare;
        // One byte of room is the probe: if it gets filled, the stream held more than was taken.
        // If read() already met the end marker, liblzma reports LZMA_STREAM_END again, and
        // leftover input still counts as too long.
        stream.next_out = &spare;
        stream.avail_out = 1;
        const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
        if (stream.avail_out == 0 || (ret == LZMA_STREAM_END && stream.avail_in != 0))
            lie = Lie::StreamTooLong;
        else if (ret == LZMA_OK || ret == LZMA_BUF_ERROR)
            lie = Lie::StreamEndsEarly;
        else if (ret != LZMA_STREAM_END)
            lie = Lie::StreamBroken;
        return lie == Lie::None;
    }

    // Stops at the first lie, leaving the output partly written. Throughout, at stays within 0 to
    // newSize and from within 0 to baseSize, so the unsigned subtractions below cannot wrap.
    void run()
    {
        using lzpatch::Control;
        using lzpatch::Diff;
        using lzpatch::Extra;
        const std::uint64_t newSize = header->newSize;
        std::uint64_t at = 0;  // in the output
        std::int64_t from = 0; // in the base
        while (produced[Control] < header->streams[Control].plain) {
            unsigned char triple[lzpatch::tripleSize];
            if (!read(Control, triple, sizeof triple))
                return;
            const auto add = qFromLittleEndian<qint64>(triple);
            const auto copy = qFromLittleEndian<qint64>(triple + 8);
            const auto seek = qFromLittleEndian<qint64>(triple + 16);
            if (add < 0 || copy < 0) {
                lie = Lie::NegativeLength;
                return;
            }
            // The room left is compared, not a sum that could overflow. With newSize 100, at 60,
            // add 30 and copy 20, the add fits the 40 left, but the copy exceeds the 10 after it.
            if (std::uint64_t(add) > newSize - at ||
                std::uint64_t(copy) > newSize - at - std::uint64_t(add)) {
                lie = Lie::PastTheSize;
                return;
            }
            if (std::uint64_t(add) > baseSize - std::uint64_t(from)) {
                lie = Lie::OutsideTheBase;
                return;
            }
            // The diff bytes land in the output first and the base is then added in place, which
            // needs no buffer. The sum wraps at 256: a diff byte of 250 over a base byte of 10
            // gives 4.
            if (!read(Diff, output + at, std::uint64_t(add)))
                return;
            const unsigned char *old = base + from;
            for (std::int64_t i = 0; i < add; ++i)
                output[at + std::uint64_t(i)] += old[i];
            at += std::uint64_t(add);
            from += add;
            if (!read(Extra, output + at, std::uint64_t(copy)))
                return;
            at += std::uint64_t(copy);
            // The base position stays within the base, its end included.
            if ((seek < 0 && -(seek + 1) >= from) ||
                (seek > 0 && std::uint64_t(seek) > baseSize - std::uint64_t(from))) {
                // Negating seek + 1 avoids the overflow that negating the smallest i64 would
                // cause. With from at 4, a seek of -4 compares 3 and passes, landing on 0, while
                // -5 compares 4 and stops here.
                lie = Lie::OutsideTheBase;
                return;
            }
            from += seek;
        }
        if (at != newSize) {
            lie = Lie::FileEndsEarly;
            return;
        }
        // The right number of output bytes is not enough: each stream must also reach its end
        // marker with its input used up.
        for (int which = 0; which < lzpatch::Streams; ++which) {
            if (!ended(which))
                return;
        }
    }

    static void touch(void *context) { static_cast<Apply *>(context)->run(); }
};

LzPatchDecoder::LzPatchDecoder(const QByteArray &base, qint64 expectedSize, char *output)
    : m_base(base), m_expected(expectedSize), m_output(output)
{}

LzPatchDecoder::~LzPatchDecoder() = default;

// The base and the expected size stay as they were; the header is read anew from the next bytes.
void LzPatchDecoder::restart(char *output)
{
    m_output = output;
    m_patch.clear();
    m_headerRead = false;
    m_finished = false;
}

Result<> LzPatchDecoder::feed(const char *data, size_t size, const Sink &sink)
{
    if (m_finished)
        return size == 0 ? Result<>::success()
                         : fail(QStringLiteral("bytes follow the end of the patch"));
    m_patch.append(data, int(size));
    if (!m_headerRead) {
        // The header may arrive split over several calls, so nothing is judged before all 76 bytes
        // are there.
        if (m_patch.size() < lzpatch::headerSize)
            return Result<>::success();
        if (!lzpatch::decodeHeader(m_patch.constData(), m_header))
            return fail(QStringLiteral("not an lzpatch"));
        m_headerRead = true;
        if (m_header.newSize != quint64(m_expected))
            return fail(QStringLiteral("the patch makes %1 bytes, the manifest lists %2")
                            .arg(m_header.newSize)
                            .arg(m_expected));
        const lzpatch::StreamSizes *streams = m_header.streams;
        for (int which = 0; which < lzpatch::Streams; ++which) {
            if (streams[which].packed >= largestPacked || streams[which].plain >= largestPacked)
                return fail(QStringLiteral("a stream's size is out of bounds"));
            // The decoder allocates the whole dictionary, so its size is bounded before any
            // decoder is made. All three are open at once, at most 48 MiB of dictionaries
            // together.
            if (streams[which].dictionary < LZMA_DICT_SIZE_MIN ||
                streams[which].dictionary > lzpatch::largestDictionary)
                return fail(QStringLiteral("a stream's dictionary is outside %1 to %2 bytes")
                                .arg(LZMA_DICT_SIZE_MIN)
                                .arg(lzpatch::largestDictionary));
        }
        // Whole triples let run() stop exactly on the control stream's plain size: 48 bytes are
        // two triples. Each output byte comes from either diff or extra, so those two must add up
        // to the new size.
        if (streams[lzpatch::Control].plain % lzpatch::tripleSize != 0 ||
            streams[lzpatch::Diff].plain + streams[lzpatch::Extra].plain != m_header.newSize)
            return fail(QStringLiteral("the streams' sizes do not add up to the file's"));
    }
    const quint64 total = m_header.totalSize();
    if (quint64(m_patch.size()) > total)
        return fail(QStringLiteral("bytes follow the end of the patch"));
    // Decoding needs all three streams together, and the last one starts only after the other two,
    // so it waits for the final byte.
    if (quint64(m_patch.size()) < total)
        return Result<>::success();
    if (Result<> applied = apply(); !applied)
        return applied;
    m_finished = true;
    m_patch = QByteArray(); // nothing more is read from it
    return sink(m_output, size_t(m_expected))
               ? Result<>::success()
               : fail(QStringLiteral("the decoded bytes were not taken"));
}

Result<> LzPatchDecoder::apply()
{
    Apply apply;
    apply.header = &m_header;
    apply.base = reinterpret_cast<const unsigned char *>(m_base.constData());
    apply.baseSize = std::uint64_t(m_base.size());
    apply.output = reinterpret_cast<unsigned char *>(m_output);
    const auto *packed =
        reinterpret_cast<const std::uint8_t *>(m_patch.constData()) + lzpatch::headerSize;
    // The patch is exactly totalSize() long by now, so the three packed ranges lie one after
    // another inside it.
    for (int which = 0; which < lzpatch::Streams; ++which) {
        lzma_options_lzma options{};
        options.dict_size = m_header.streams[which].dictionary;
        // Raw LZMA2 has no container to state its dictionary size, so the patch header supplies
        // it; LZMA_VLI_UNKNOWN closes the filter list.
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        lzma_stream &stream = apply.streams[which];
        if (lzma_raw_decoder(&stream, filters) != LZMA_OK)
            return fail(QStringLiteral("the decoder cannot be made"));
        stream.next_in = packed;
        stream.avail_in = size_t(m_header.streams[which].packed);
        packed += m_header.streams[which].packed;
    }
    // The output may be a file's mapping, which another program can cut short under it.
    if (!os::touchGuarded(m_output, size_t(m_expected), Apply::touch, &apply))
        return fail(QStringLiteral("the file was cut short while it was decoded into (another "
                                   "program changed it)"));
    // The guarded call succeeding says only that the memory stayed reachable; whether the patch
    // itself held is in lie.
    if (apply.lie != Lie::None)
        return fail(lieText(apply.lie));
    return Result<>::success();
}
