/*
 * Chooses the decoder for a form by its kind: LzPatch gets its own, and any other kind falls to
 * the zstd decoder.
 */
#include "update/net/FormDecoder.h"

#include "update/net/LzPatchDecoder.h"
#include "update/net/ZstdDecoder.h"

std::unique_ptr<FormDecoder> formDecoder(EncodedForm::Kind kind, const QByteArray &base,
                                         qint64 expectedSize, char *output)
{
    if (kind == EncodedForm::LzPatch)
        return std::make_unique<LzPatchDecoder>(base, expectedSize, output);
    return std::make_unique<ZstdDecoder>(base, expectedSize, output);
}
