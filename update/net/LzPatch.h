#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// The layout of an lzpatch: bsdiff's three streams, each compressed on its own as raw LZMA2.
//
//   "UPDLZP1\0"                         8 bytes
//   new size                            u64
//   control, diff, extra: each          u64 packed size, u64 plain size, u32 dictionary size
//   the three packed streams, in that order
//
// All numbers little-endian. The control stream is a run of triples (add, copy, seek), each an
// i64: add bytes are the diff stream's next bytes added, byte by byte, to the base's from the
// base position on; copy bytes are the extra stream's next bytes as they are; then the base
// position moves by seek. The new file is what the triples write, in order, exactly its size.
namespace lzpatch {

inline constexpr char magic[8] = {'U', 'P', 'D', 'L', 'Z', 'P', '1', '\0'};
inline constexpr int headerSize = 8 + 8 + 3 * (8 + 8 + 4);
inline constexpr int tripleSize = 24;
// The largest dictionary a stream may ask the decoder to keep (it allocates all of it), and the
// largest the tool asks for now: the rest is room for a later tool.
inline constexpr std::uint32_t largestDictionary = std::uint32_t(16) << 20;
inline constexpr std::uint32_t largestEncodedDictionary = std::uint32_t(4) << 20;

enum Stream { Control, Diff, Extra, Streams };

struct StreamSizes {
    std::uint64_t packed = 0;
    std::uint64_t plain = 0;
    std::uint32_t dictionary = 0;
};

struct Header {
    std::uint64_t newSize = 0;
    StreamSizes streams[Streams];
    // The header's bytes and the packed streams': the whole patch's length.
    std::uint64_t totalSize() const;
};

QByteArray encodeHeader(const Header &header);
// The header at the start of bytes (at least headerSize of them); false on another magic.
bool decodeHeader(const char *bytes, Header &header);

} // namespace lzpatch
