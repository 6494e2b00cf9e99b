#pragma once

#include "update/net/FormDecoder.h"
#include "update/net/LzPatch.h"

#include <QByteArray>
#include <QString>

#include <memory>

// Applies an lzpatch (LzPatch.h) to its base. The patch is held as it arrives (it is bounded by
// its listed size, which the transfer enforces) and applied once it is whole, each stream decoded
// straight into the output. Every triple is checked before it is used: a length that is negative,
// runs past the listed size or reads outside the base, a stream that ends early, decodes to more
// than the header says or is followed by bytes, a dictionary past largestDictionary: each is a
// patch that lies, refused with its reason, and nothing it wrote is to be used.
class LzPatchDecoder : public FormDecoder {
public:
    // base: the bytes of the file the patch applies to; expectedSize: the listed length of the
    // result; output: room for it.
    LzPatchDecoder(const QByteArray &base, qint64 expectedSize, char *output);
    ~LzPatchDecoder() override;

    Result<> feed(const char *data, size_t size, const Sink &sink) override;
    bool finished() const override { return m_finished; }
    void restart(char *output) override;

private:
    struct Apply;
    Result<> apply();

    QByteArray m_base;
    qint64 m_expected;
    char *m_output;
    QByteArray m_patch;
    bool m_headerRead = false;
    lzpatch::Header m_header;
    bool m_finished = false;
};
