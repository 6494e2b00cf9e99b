// Bytes in as a signature file (and, after a NUL, the message): the reader and the verifier must
// refuse whatever breaks minisign's format, never crash, and accept nothing signed by no key.
#include "update/trust/Signature.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const int split = input.indexOf('\0');
    const QByteArray signature = split < 0 ? input : input.left(split);
    const QByteArray message = split < 0 ? QByteArray() : input.mid(split + 1);

    if (const std::optional<SignatureFile> file = parseSignatureFile(signature)) {
        if (file->keyId.size() != 8 || file->signature.size() != 64 ||
            file->globalSignature.size() != 64)
            std::abort();
    }
    trustedTimestamp(signature);
    parsePublicKey(signature);
    // A key whose id the input may name: the signature still cannot verify by chance.
    const PublicKey key{QByteArray(8, '\0'), QByteArray(32, '\x01')};
    if (verifySignature(message, signature, {key}))
        std::abort();
    return 0;
}
