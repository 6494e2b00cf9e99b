#include "update/net/ZstdDecoder.h"

#include "platform/files/MappingGuard.h"

// ZSTD_getFrameHeader, to refuse a frame before it decodes; ZSTD_d_stableOutBuffer
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

struct ZstdDecoder::Context {
    struct Deleter {
        void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
    };
    std::unique_ptr<ZSTD_DCtx, Deleter> context;
    ZSTD_outBuffer out{};
};

ZstdDecoder::ZstdDecoder(const QByteArray &reference, qint64 expectedSize, char *output)
    : m_reference(reference), m_expected(expectedSize), m_output(output),
      m_context(std::make_unique<Context>())
{
    begin();
}

ZstdDecoder::~ZstdDecoder() = default;

void ZstdDecoder::restart(char *output)
{
    m_output = output;
    begin();
}

void ZstdDecoder::begin()
{
    m_context->context.reset(ZSTD_createDCtx());
    m_header.clear();
    m_headerChecked = false;
    m_finished = false;
    m_context->out = ZSTD_outBuffer{m_output, size_t(m_expected), 0};
    ZSTD_DCtx *context = m_context->context.get();
    if (!context)
        return;
    // The one cap on the window a frame may ask for, checked as its header is read.
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, maxDecodeWindowLog);
    // The same output at every call, so zstd writes into it directly and copies matches from it.
    ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1);
    // The reference is used for this one frame; it stays the caller's, never copied.
    if (!m_reference.isEmpty())
        ZSTD_DCtx_refPrefix(context, m_reference.constData(), size_t(m_reference.size()));
}

namespace {

// One call of the decoder, as plain data, for the guard over the output it writes into.
struct DecodeStep {
    ZSTD_DCtx *context;
    ZSTD_outBuffer *out;
    ZSTD_inBuffer *in;
    size_t result;
};

void decodeStep(void *step)
{
    auto *s = static_cast<DecodeStep *>(step);
    s->result = ZSTD_decompressStream(s->context, s->out, s->in);
}

} // namespace

Result<> ZstdDecoder::fail(const QString &why)
{
    return Result<>::failure(why);
}

Result<> ZstdDecoder::feed(const char *data, size_t size, const Sink &sink)
{
    ZSTD_DCtx *context = m_context->context.get();
    if (!context)
        return fail(QStringLiteral("the decoder cannot be made"));
    if (!m_headerChecked) {
        // What the frame says of itself, before a byte of it is decoded: no frame that would
        // grow past the listed length is taken (the window's cap is the decoder's own, below).
        m_header.append(data, int(qMin<size_t>(size, ZSTD_FRAMEHEADERSIZE_MAX)));
        ZSTD_frameHeader header{};
        const size_t read =
            ZSTD_getFrameHeader(&header, m_header.constData(), size_t(m_header.size()));
        if (ZSTD_isError(read))
            return fail(QStringLiteral("not a zstd frame"));
        if (read == 0) {
            m_headerChecked = true;
            if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
                header.frameContentSize != quint64(m_expected))
                return fail(QStringLiteral("the frame holds %1 bytes, the manifest lists %2")
                                .arg(header.frameContentSize)
                                .arg(m_expected));
        } else if (m_header.size() >= int(ZSTD_FRAMEHEADERSIZE_MAX)) {
            return fail(QStringLiteral("not a zstd frame"));
        }
    }
    ZSTD_inBuffer in{data, size, 0};
    ZSTD_outBuffer &out = m_context->out;
    for (;;) {
        if (m_finished)
            return in.pos == in.size ? Result<>::success()
                                     : fail(QStringLiteral("bytes follow the end of the frame"));
        const size_t before = out.pos, consumed = in.pos;
        DecodeStep step{context, &out, &in, 0};
        // The output may be a file's mapping, which another program can cut short under it.
        if (!os::touchGuarded(m_output, size_t(m_expected), decodeStep, &step)) {
            // Its state is whatever the fault left: only a new frame from the start may follow.
            m_context->context.reset();
            return fail(QStringLiteral("the file was cut short while it was decoded into (another "
                                       "program changed it)"));
        }
        const size_t result = step.result;
        // The output holds exactly the listed length: a frame that wants more runs out of room.
        if (ZSTD_isError(result) && ZSTD_getErrorCode(result) == ZSTD_error_dstSize_tooSmall)
            return fail(QStringLiteral("the frame decodes to more than the listed %1 bytes")
                            .arg(m_expected));
        if (ZSTD_isError(result) &&
            ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge)
            return fail(QStringLiteral("the frame's window is larger than the %1 bytes this "
                                       "updater keeps")
                            .arg(1ULL << maxDecodeWindowLog));
        if (ZSTD_isError(result))
            return fail(QString::fromUtf8(ZSTD_getErrorName(result)));
        if (out.pos > before && !sink(m_output + before, out.pos - before))
            return fail(QStringLiteral("the decoded bytes were not taken"));
        m_finished = result == 0;
        // With the whole output at hand no decoded bytes wait inside the decoder: done when the
        // input is used up. A call that takes nothing and gives nothing has nowhere to write.
        if (in.pos == in.size)
            return Result<>::success();
        if (!m_finished && in.pos == consumed && out.pos == before)
            return fail(QStringLiteral("the frame decodes to more than the listed %1 bytes")
                            .arg(m_expected));
    }
}
