#pragma once

#include "update/net/FormDecoder.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

// The largest window a zstd frame may ask the decoder to keep (2^27 bytes, 128 MiB): a frame that
// asks for more is refused, and the updater takes another form of the file instead.
constexpr int maxDecodeWindowLog = 27;

// Turns one zstd frame, as it arrives in pieces, into the bytes it encodes. A patch decodes
// against a reference, the bytes of the file it was made from (as `zstd --patch-from` does).
// The bytes are decoded straight into the caller's output, which is also the window later bytes
// are copied from: the decoder keeps no window of its own, whatever the frame's.
class ZstdDecoder : public FormDecoder {
public:
    // reference: empty for a plain copy; expectedSize: the length the decoded bytes must have;
    // output: room for expectedSize bytes, left alone by the caller until the decoder is done.
    ZstdDecoder(const QByteArray &reference, qint64 expectedSize, char *output);
    ~ZstdDecoder() override;
    ZstdDecoder(const ZstdDecoder &) = delete;
    ZstdDecoder &operator=(const ZstdDecoder &) = delete;

    // Feeds the next encoded bytes; the decoded bytes are shown to sink, in place in the output,
    // as they come out. Fails on a decode error, a frame that announces another length or a larger
    // window than the cap, bytes past the end of the frame, more decoded bytes than expected, or
    // when sink says no.
    Result<> feed(const char *data, size_t size, const Sink &sink) override;
    // True once the whole frame has been decoded.
    bool finished() const override { return m_finished; }
    // Back to the start of the frame, for a transfer that starts again from byte 0; the decoded
    // bytes go to output now (the same room, or a new view of it).
    void restart(char *output) override;

private:
    struct Context;
    void begin();
    Result<> fail(const QString &why);

    QByteArray m_reference;
    qint64 m_expected;
    char *m_output;
    std::unique_ptr<Context> m_context;
    QByteArray m_header; // the first bytes, until the frame header can be read
    bool m_headerChecked = false;
    bool m_finished = false;
};
