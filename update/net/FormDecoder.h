#pragma once

#include "update/UpdateEntry.h"
#include "update/base/Result.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <functional>
#include <memory>

// Turns the bytes of one encoded form of a file, as they arrive in pieces, into the file's bytes,
// written straight into the caller's output (room for exactly the file's listed length, which the
// caller leaves alone until the decoder is done). The decoded bytes are shown to a sink, in place
// in the output, as they come out.
class FormDecoder {
public:
    using Sink = std::function<bool(const char *data, size_t size)>;

    virtual ~FormDecoder() = default;
    // Feeds the next encoded bytes. Fails, in the form's own words, when the form lies or breaks,
    // or when sink says no; nothing more is to be fed then but after restart().
    virtual Result<> feed(const char *data, size_t size, const Sink &sink) = 0;
    // True once the whole form has been decoded.
    virtual bool finished() const = 0;
    // Back to the start of the form, for a transfer that starts again from byte 0; the decoded
    // bytes go to output now (the same room, or a new view of it).
    virtual void restart(char *output) = 0;
};

// The decoder of a form of that kind (a copy or either patch), applying to base (empty for a
// copy) and writing expectedSize bytes into output.
std::unique_ptr<FormDecoder> formDecoder(EncodedForm::Kind kind, const QByteArray &base,
                                         qint64 expectedSize, char *output);
