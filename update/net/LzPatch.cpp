/*
 * Writes and reads the fixed 76-byte header of an lzpatch. Both directions walk the same offsets
 * (8 bytes of magic, 8 of new size, then 20 for each stream), so a change to one must be made in
 * the other.
 */
#include "update/net/LzPatch.h"

#include <QtEndian>

#include <cstring>

namespace lzpatch {

std::uint64_t Header::totalSize() const
{
    // With packed sizes of 100, 200 and 50 the total is 76 + 350 = 426 bytes.
    std::uint64_t total = headerSize;
    for (const StreamSizes &stream : streams)
        total += stream.packed; // each is checked against the listed size before this is used
    return total;
}

QByteArray encodeHeader(const Header &header)
{
    QByteArray bytes(headerSize, '\0');
    char *at = bytes.data();
    std::memcpy(at, magic, sizeof magic);
    at += sizeof magic;
    qToLittleEndian<quint64>(header.newSize, at);
    at += 8;
    for (const StreamSizes &stream : header.streams) {
        qToLittleEndian<quint64>(stream.packed, at);
        qToLittleEndian<quint64>(stream.plain, at + 8);
        qToLittleEndian<quint32>(stream.dictionary, at + 16);
        at += 20;
    }
    return bytes;
}

bool decodeHeader(const char *bytes, Header &header)
{
    // Only the magic is judged here, and header stays untouched when it differs; the sizes are for
    // the caller to check.
    if (std::memcmp(bytes, magic, sizeof magic) != 0)
        return false;
    const char *at = bytes + sizeof magic;
    header.newSize = qFromLittleEndian<quint64>(at);
    at += 8;
    for (StreamSizes &stream : header.streams) {
        stream.packed = qFromLittleEndian<quint64>(at);
        stream.plain = qFromLittleEndian<quint64>(at + 8);
        stream.dictionary = qFromLittleEndian<quint32>(at + 16);
        at += 20;
    }
    return true;
}

} // namespace lzpatch
