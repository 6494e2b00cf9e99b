/*
 * Builds a patch in the manner of bsdiff and packs it with liblzma. makeLzPatch sorts the suffixes
 * of base, and diffStreams walks the target once, asking longestMatch for the best place in base
 * and turning each stretch into control numbers, byte differences and new bytes. packStream then
 * compresses the three streams one after another into a single buffer and notes their sizes in the
 * header, which is therefore encoded last although it comes first in the result. Failures travel
 * up as an error text and an empty result.
 */
#include "LzPatchEncoder.h"

#include "update/net/LzPatch.h"

#include <QtEndian>

#include <divsufsort.h>
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using Bytes = const unsigned char *;

// Stops at the end of the shorter range, so the result can be used as a length in either buffer.
qint64 matchLength(Bytes a, qint64 aSize, Bytes b, qint64 bSize)
{
    const qint64 most = std::min(aSize, bSize);
    qint64 i = 0;
    while (i < most && a[i] == b[i])
        ++i;
    return i;
}

// memcmp of a and b over size bytes, asked a piece at a time: it ends at the first difference
// wherever memcmp runs (a sanitizer's reads the whole range it is given, and the ranges here are
// the rest of both files).
int compareFrom(Bytes a, Bytes b, qint64 size)
{
    constexpr qint64 piece = 256;
    for (qint64 at = 0; at < size; at += piece) {
        if (const int order = std::memcmp(a + at, b + at, size_t(std::min(piece, size - at))))
            return order;
    }
    return 0;
}

// The longest match of target[0, targetSize) among the suffixes of base: its length, and its
// place in position.
qint64 longestMatch(const std::vector<saidx_t> &suffixes, Bytes base, qint64 baseSize, Bytes target,
                    qint64 targetSize, qint64 &position)
{
    // Binary search over the sorted suffixes: one that sorts before the target moves first up, the
    // others move last down. It stops with two neighbours left (or one, for a base of a single
    // byte), and since the longest common prefix lies next to the place where the target would
    // sort, measuring those two is enough.
    qint64 first = 0, last = qint64(suffixes.size()) - 1;
    while (last - first >= 2) {
        const qint64 middle = first + (last - first) / 2;
        const qint64 at = suffixes[size_t(middle)];
        const qint64 compared = std::min(baseSize - at, targetSize);
        if (compareFrom(base + at, target, compared) < 0)
            first = middle;
        else
            last = middle;
    }
    const qint64 atFirst = suffixes[size_t(first)], atLast = suffixes[size_t(last)];
    const qint64 lengthFirst = matchLength(base + atFirst, baseSize - atFirst, target, targetSize);
    const qint64 lengthLast = matchLength(base + atLast, baseSize - atLast, target, targetSize);
    // On a tie the earlier suffix wins, which keeps the choice of position the same from run to
    // run.
    if (lengthFirst >= lengthLast) {
        position = atFirst;
        return lengthFirst;
    }
    position = atLast;
    return lengthLast;
}

// The byte order is fixed here rather than taken from the host, so a patch has the same bytes
// wherever it is made. Negative values go out in two's complement; the seek in the control stream
// needs them.
void putNumber(QByteArray &out, qint64 value)
{
    char bytes[8];
    qToLittleEndian<qint64>(value, bytes);
    out.append(bytes, 8);
}

// control holds three 64-bit numbers per step: how many bytes to take from diff, how many from
// extra, and how far to move in base afterwards. diff and extra are plain concatenations without
// separators, so only control tells where a step's bytes end.
struct Streams {
    QByteArray control, diff, extra;
};

// bsdiff's pass: a match is taken where it beats the base's bytes at the current offset by more
// than eight, or is that offset's own; around each, the approximate extension forward and
// backward that keeps more than half of its bytes equal, the rest new bytes as they are.
Streams diffStreams(Bytes base, qint64 baseSize, Bytes target, qint64 targetSize,
                    const std::vector<saidx_t> &suffixes)
{
    Streams out;
    qint64 scan = 0, length = 0, position = 0;
    qint64 lastScan = 0, lastPosition = 0, lastOffset = 0;
    while (scan < targetSize) {
        qint64 oldScore = 0;
        // Jumps over the match just taken. scored runs ahead of scan, so each target byte is
        // compared at the old offset once, not again for every scan.
        qint64 scored = scan += length;
        for (; scan < targetSize; ++scan) {
            length =
                longestMatch(suffixes, base, baseSize, target + scan, targetSize - scan, position);
            for (; scored < scan + length; ++scored) {
                // Only the upper end needs a test: lastOffset is position - scan from an earlier
                // scan, and scored is never below that scan, so the index cannot be negative.
                if (scored + lastOffset < baseSize && base[scored + lastOffset] == target[scored])
                    ++oldScore;
            }
            if ((length == oldScore && length != 0) || length > oldScore + 8)
                break;
            // The byte at scan leaves the window that oldScore counts, so its point is taken back
            // before scan moves on.
            if (scan + lastOffset < baseSize && base[scan + lastOffset] == target[scan])
                --oldScore;
        }
        // The match is what the old offset gives anyway, so no step is written and the outer loop
        // skips its length. At the end of the target the step is written regardless, or the tail
        // would be lost.
        if (length == oldScore && scan != targetSize)
            continue;
        qint64 forward = 0;
        for (qint64 i = 0, same = 0, best = 0;
             lastScan + i < scan && lastPosition + i < baseSize;) {
            if (base[lastPosition + i] == target[lastScan + i])
                ++same;
            ++i;
            // Equal bytes count +1 and different ones -1, and the longest reach with a new best
            // score is kept. With equal, equal, different, equal the score runs 1, 2, 1, 2 and
            // forward stays 2; one more equal byte makes it 3 and forward becomes 5.
            if (same * 2 - i > best * 2 - forward) {
                best = same;
                forward = i;
            }
        }
        qint64 backward = 0;
        // At the end of the target there is no new match to extend backward. The loop's limits
        // keep the extension from passing lastScan or the start of base.
        if (scan < targetSize) {
            for (qint64 i = 1, same = 0, best = 0; scan >= lastScan + i && position >= i; ++i) {
                if (base[position - i] == target[scan - i])
                    ++same;
                if (same * 2 - i > best * 2 - backward) {
                    best = same;
                    backward = i;
                }
            }
        }
        // Both extensions may claim the same target bytes. same rises where the forward side fits
        // and falls where the backward side does, so its peak is the best place to cut. With
        // lastScan 0, forward 10, scan 12 and backward 5 the overlap is 3; a split of 1 gives
        // forward 8 and backward 4, which meet at byte 8.
        if (lastScan + forward > scan - backward) {
            const qint64 overlap = (lastScan + forward) - (scan - backward);
            qint64 same = 0, best = 0, split = 0;
            for (qint64 i = 0; i < overlap; ++i) {
                if (target[lastScan + forward - overlap + i] ==
                    base[lastPosition + forward - overlap + i])
                    ++same;
                if (target[scan - backward + i] == base[position - backward + i])
                    --same;
                if (same > best) {
                    best = same;
                    split = i + 1;
                }
            }
            forward += split - overlap;
            backward -= split;
        }
        const qint64 diffAt = out.diff.size();
        out.diff.resize(int(diffAt + forward));
        // The difference wraps modulo 256: base 0xFE and target 0x01 give 3. Equal bytes give 0,
        // and the long runs of zeros are what makes this stream compress well.
        for (qint64 i = 0; i < forward; ++i)
            out.diff[int(diffAt + i)] = char(target[lastScan + i] - base[lastPosition + i]);
        const qint64 extra = (scan - backward) - (lastScan + forward);
        out.extra.append(reinterpret_cast<const char *>(target + lastScan + forward), int(extra));
        putNumber(out.control, forward);
        putNumber(out.control, extra);
        putNumber(out.control, (position - backward) - (lastPosition + forward));
        lastScan = scan - backward;
        lastPosition = position - backward;
        lastOffset = position - scan;
    }
    return out;
}

bool packStream(const QByteArray &plain, lzpatch::StreamSizes &sizes, QByteArray &out,
                QString &error)
{
    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME)) {
        error = QStringLiteral("liblzma has no preset 9e");
        return false;
    }
    // The decoder allocates the whole dictionary, so it stays small: past the stream it holds
    // nothing, and past 4 MiB it saved nothing on a 67 MB program (whose diff stream is 64 MB;
    // 64 MiB saved 0.4 %) against a client's 60 MiB more.
    options.dict_size = std::max<uint32_t>(
        LZMA_DICT_SIZE_MIN,
        uint32_t(std::min<qint64>(lzpatch::largestEncodedDictionary, plain.size())));
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // liblzma answers UINT64_MAX for a filter chain it does not support, turned here into a bound
    // of 0. The extra sixteenth and 4096 bytes leave room for data that does not shrink: 1600
    // bytes get 5796.
    const size_t bound = lzma_raw_encoder_memusage(filters) == UINT64_MAX
                             ? 0
                             : size_t(plain.size()) + size_t(plain.size()) / 16 + 4096;
    if (bound == 0) {
        error = QStringLiteral("liblzma refuses the stream's settings");
        return false;
    }
    const qint64 at = out.size();
    out.resize(int(at + qint64(bound)));
    size_t written = 0;
    const lzma_ret ret = lzma_raw_buffer_encode(
        filters, nullptr, reinterpret_cast<const uint8_t *>(plain.constData()),
        size_t(plain.size()), reinterpret_cast<uint8_t *>(out.data() + at), &written, bound);
    if (ret != LZMA_OK) {
        error = QStringLiteral("liblzma cannot compress a stream (error %1)").arg(int(ret));
        return false;
    }
    // Cuts the unused room off, so that the next stream starts right behind this one. Raw LZMA2
    // carries no sizes or dictionary of its own, hence the three values kept in sizes.
    out.resize(int(at + qint64(written)));
    sizes.packed = written;
    sizes.plain = std::uint64_t(plain.size());
    sizes.dictionary = options.dict_size;
    return true;
}

} // namespace

QByteArray makeLzPatch(const QByteArray &base, const QByteArray &target, QString &error)
{
    if (base.isEmpty()) {
        error = QStringLiteral("no patch is made from an empty file");
        return QByteArray();
    }
    const auto *old = reinterpret_cast<Bytes>(base.constData());
    std::vector<saidx_t> suffixes(size_t(base.size()));
    if (divsufsort(old, suffixes.data(), saidx_t(base.size())) != 0) {
        error = QStringLiteral("the suffix sort failed");
        return QByteArray();
    }
    Streams streams = diffStreams(old, base.size(), reinterpret_cast<Bytes>(target.constData()),
                                  target.size(), suffixes);
    // Frees the suffix array, several times the size of base, before the compressor takes its own
    // memory. clear() would keep the allocation.
    suffixes = std::vector<saidx_t>();
    lzpatch::Header header;
    header.newSize = std::uint64_t(target.size());
    QByteArray packed;
    // The order here fixes both the index in header.streams and the order of the packed bytes.
    const QByteArray *plains[] = {&streams.control, &streams.diff, &streams.extra};
    for (int which = 0; which < lzpatch::Streams; ++which) {
        if (!packStream(*plains[which], header.streams[which], packed, error))
            return QByteArray();
    }
    return lzpatch::encodeHeader(header) + packed;
}

// With 4-byte suffixes and both files 1 MiB, below the dictionary's cap, this gives 5 + 4 + 11 =
// 20 MiB.
qint64 lzPatchMemory(qint64 baseSize, qint64 targetSize)
{
    // Preset 9e's match finder takes about eleven times its dictionary.
    const qint64 dictionary =
        std::min<qint64>(lzpatch::largestEncodedDictionary, std::max(baseSize, targetSize));
    return baseSize * (1 + qint64(sizeof(saidx_t))) + 4 * targetSize + 11 * dictionary;
}
