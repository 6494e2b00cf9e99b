// A base and an lzpatch in, the applied file or a refusal out: whatever the patch says, the
// decoder writes only inside the output, reads only inside the base and the patch, and a patch it
// finishes gives exactly the listed length, shown once, in place.
#include "update/net/LzPatch.h"
#include "update/net/LzPatchDecoder.h"

#include <QtEndian>

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Two bytes of the base's length, the base, then the patch, fed in pieces of the first
    // patch byte's length (plus one).
    if (size < 2)
        return 0;
    const size_t baseSize = std::min<size_t>(qFromLittleEndian<quint16>(data), size - 2);
    const QByteArray base(reinterpret_cast<const char *>(data + 2), int(baseSize));
    const auto *patch = reinterpret_cast<const char *>(data + 2 + baseSize);
    const size_t patchSize = size - 2 - baseSize;
    // The listed length is the header's where it is small, so that a patch can get through.
    qint64 expected = 64;
    lzpatch::Header header;
    if (patchSize >= size_t(lzpatch::headerSize) && lzpatch::decodeHeader(patch, header) &&
        header.newSize <= (1u << 20))
        expected = qint64(header.newSize);
    std::vector<char> output(size_t(expected) + 1);
    LzPatchDecoder decoder(base, expected, output.data());
    const size_t piece = patchSize > 0 ? size_t(uint8_t(patch[0])) + 1 : 1;
    qint64 shown = 0;
    Result<> fed = Result<>::success();
    for (size_t at = 0; at < patchSize && fed; at += piece) {
        fed = decoder.feed(
            patch + at, std::min(piece, patchSize - at), [&](const char *bytes, size_t length) {
                if (bytes != output.data() + shown || shown + qint64(length) > expected)
                    std::abort();
                shown += qint64(length);
                return true;
            });
    }
    if (decoder.finished() && (!fed || shown != expected))
        std::abort();
    if (!fed && fed.problem().isEmpty())
        std::abort();
    return 0;
}
