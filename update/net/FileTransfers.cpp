#include "update/net/FileTransfers.h"

#include "platform/FileReplace.h"
#include "update/base/Diagnostics.h"
#include "update/base/DigestText.h"
#include "update/net/HeaderLine.h"
#include "update/net/ProxyName.h"
#include "update/net/ZstdDecoder.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <list>

namespace {

using Clock = std::chrono::steady_clock;

// At most this many files in flight at once, waiting for a retry included: as many streams as one
// HTTP/2 connection carries, each with its own open file and receive buffer.
constexpr int maxFilesInFlight = 64;
constexpr long maxStreamsPerConnection = 64;
// Over HTTP/1.1 each file needs a connection of its own while it transfers.
constexpr long maxConnectionsPerHost = 6;
// Per transfer; 64 of them stay within a few megabytes.
constexpr long receiveBufferBytes = 128 * 1024;
// How much a file writes before it asks for those bytes to go to disk.
constexpr qint64 writebackChunk = 8 * 1024 * 1024;
// How often the loop looks at the stop flag while nothing arrives.
constexpr int pollMs = 50;
// The largest installed file a patch is applied to: its bytes are read into memory, so that a file
// truncated meanwhile cannot fault a mapping; a larger base takes the next form.
constexpr qint64 maxPatchBaseBytes = 512 * 1024 * 1024;
// A Last-Modified this much older than the response's Date can no longer change unseen within
// the clock's resolution, so it may guard a resume.
constexpr std::time_t settledLastModifiedSeconds = 60;

struct EasyDeleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

// libcurl's results that a later attempt may not meet: a connection refused or dropped, a name
// that did not resolve, a stall, a short or empty reply, an HTTP/2 stream reset.
bool mayPass(CURLcode code)
{
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

bool statusMayPass(long status)
{
    switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
        return true;
    default:
        return false;
    }
}

// Counted here rather than with CURLOPT_MAXFILESIZE, which trusts a Content-Length that a hostile
// server need not send.
bool fitsLimit(qint64 have, size_t more, qint64 limit)
{
    return limit < 0 || (more <= size_t(limit) && have <= limit - qint64(more));
}

// "bytes FIRST-LAST/TOTAL" of a 206; false when it is not that shape. total is -1 for "*".
bool parseContentRange(const QByteArray &value, qint64 &first, qint64 &total)
{
    const QByteArray v = value.trimmed();
    if (!v.startsWith("bytes "))
        return false;
    const int dash = v.indexOf('-'), slash = v.indexOf('/');
    if (dash < 0 || slash < dash)
        return false;
    bool ok = false;
    first = v.mid(6, dash - 6).trimmed().toLongLong(&ok);
    if (!ok)
        return false;
    const QByteArray t = v.mid(slash + 1).trimmed();
    if (t == "*") {
        total = -1;
        return true;
    }
    total = t.toLongLong(&ok);
    return ok;
}

// One file, from its request to done: the open file, the running digests over exactly the bytes
// in it, and what the attempts so far have learnt.
struct Transfer {
    int index = 0;
    FileRequest request;
    std::unique_ptr<CURL, EasyDeleter> handle;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    char error[CURL_ERROR_SIZE] = {};

    QCryptographicHash md5{QCryptographicHash::Md5};
    QCryptographicHash sha256{QCryptographicHash::Sha256};
    qint64 received = 0; // bytes in the file and in the digests
    qint64 writebackFrom = 0;

    // The form being fetched: request.encoded[source], or the whole file past its end. wire counts
    // the bytes of that form taken in (for the whole file the same as received), and a range
    // request resumes from it; an encoded form's bytes go through the decoder, whose state goes on
    // across a resume, and through their own digest.
    int source = 0;
    qint64 wire = 0;
    QCryptographicHash wireSha256{QCryptographicHash::Sha256};
    std::unique_ptr<ZstdDecoder> decoder;

    bool encodedNow() const { return source < request.encoded.size(); }
    const EncodedSource &encodedSource() const { return request.encoded.at(source); }
    QString sourceUrl() const { return encodedNow() ? encodedSource().url : request.url; }
    qint64 wireSize() const { return encodedNow() ? encodedSource().size : request.size; }

    // What may guard a resume: the validator of the response that began the bytes held, sent as
    // If-Range. Empty: a resume starts from 0.
    QByteArray ifRange;

    int attempts = 0;
    int withoutProgress = 0;
    qint64 mostWire = 0; // the furthest any attempt at this form got: new bytes are past it
    bool restartedAfterMismatch = false;
    Clock::time_point retryAt;

    // Of the response being received; reset at each status line (each redirect has its own).
    struct Response {
        bool judged = false; // its status was looked at, at its first body bytes or at its end
        QByteArray etag, lastModified, date, contentRange;
        QString refused; // why its body was not taken; empty while it is
        bool rangeRefused = false;
        bool overflowed = false;
        bool writeFailed = false;
        QString decodeFailed;
    } response;

    QString failure(CURLcode code) const;
    bool truncateTo(qint64 length);
    // Done with the caller's file, which may go once it is told.
    void closeFile()
    {
        if (request.file)
            request.file->close();
        request.file = nullptr;
    }
    bool restartFromZero();
    bool judgeResponse();
    bool take(const char *data, size_t size);
    QString beginSource();
};

QString Transfer::failure(CURLcode code) const
{
    QString why;
    if (!response.refused.isEmpty())
        why = response.refused;
    else if (!response.decodeFailed.isEmpty())
        why = QStringLiteral("cannot be decoded: ") + response.decodeFailed;
    else if (response.overflowed)
        why = QStringLiteral("more than the listed %1 bytes arrived").arg(wireSize());
    else if (response.writeFailed)
        why = QStringLiteral("writing ") + request.file->fileName() + QStringLiteral(" failed: ") +
              request.file->errorString();
    else if (code != CURLE_OK)
        why = QString::fromUtf8(error[0] ? error : curl_easy_strerror(code)) +
              throughProxy(sourceUrl());
    return sourceUrl() + QStringLiteral(": ") + why;
}

// The file cut to the bytes the digests hold (a failed write may have left more), the next byte
// written after them.
bool Transfer::truncateTo(qint64 length)
{
    QFile &file = *request.file;
    return file.resize(length) && file.seek(length);
}

bool Transfer::restartFromZero()
{
    md5.reset();
    sha256.reset();
    wireSha256.reset();
    received = 0;
    wire = 0;
    writebackFrom = 0;
    ifRange.clear();
    if (decoder)
        decoder->restart();
    return truncateTo(0);
}

// Sets the transfer up for the form at source, from byte 0 with nothing counted against it. An
// empty answer when it can be fetched, else why not (a patch's base that changed since the check,
// or is too large to hold).
QString Transfer::beginSource()
{
    decoder.reset();
    attempts = 0;
    withoutProgress = 0;
    mostWire = 0;
    restartedAfterMismatch = false;
    if (!restartFromZero())
        return request.file->fileName() + QStringLiteral(": cannot be emptied");
    curl_easy_setopt(handle.get(), CURLOPT_URL, sourceUrl().toUtf8().constData());
    if (!encodedNow())
        return QString();
    const EncodedSource &form = encodedSource();
    QByteArray base;
    if (!form.basePath.isEmpty()) {
        QFile file(form.basePath);
        if (!file.open(QIODevice::ReadOnly) || file.size() > maxPatchBaseBytes)
            return form.basePath + QStringLiteral(": cannot be read whole as a patch's base");
        base = file.readAll();
        const QString md5Now = digestText(QCryptographicHash::hash(base, QCryptographicHash::Md5));
        if (base.size() != file.size() || md5Now != form.baseMd5)
            return form.basePath + QStringLiteral(" changed since the check: md5 %1, the patch "
                                                  "applies to %2")
                                       .arg(md5Now, form.baseMd5);
    }
    decoder = std::make_unique<ZstdDecoder>(base, request.size);
    return QString();
}

// Decides whether the body of the current response may go into the file: a 200 starts it again
// from 0 (and its validators may guard a later resume), a 206 continues it only where its range
// starts at the bytes held. Anything else is refused.
bool Transfer::judgeResponse()
{
    response.judged = true;
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
        if (wire > 0 && !restartFromZero()) {
            response.writeFailed = true;
            return false;
        }
        const QByteArray &etag = response.etag;
        if (!etag.isEmpty() && !etag.startsWith("W/")) {
            ifRange = etag;
        } else if (!response.lastModified.isEmpty() && !response.date.isEmpty()) {
            const std::time_t modified = curl_getdate(response.lastModified.constData(), nullptr);
            const std::time_t date = curl_getdate(response.date.constData(), nullptr);
            if (modified >= 0 && date >= 0 && modified <= date - settledLastModifiedSeconds)
                ifRange = response.lastModified;
        }
        return true;
    }
    if (status == 206) {
        qint64 first = -1, total = -1;
        if (parseContentRange(response.contentRange, first, total) && first == wire &&
            (wireSize() < 0 || total == wireSize()))
            return true;
        response.rangeRefused = true;
        response.refused =
            QStringLiteral("the server sent the range \"%1\" where byte %2 was asked")
                .arg(QString::fromLatin1(response.contentRange))
                .arg(wire);
        return false;
    }
    if (status == 416)
        response.rangeRefused = true;
    response.refused = QStringLiteral("HTTP status %1").arg(status);
    return false;
}

size_t receiveHeader(char *data, size_t size, size_t count, void *userData)
{
    auto *t = static_cast<Transfer *>(userData);
    const HeaderLine header = parseHeaderLine(data, size * count);
    if (header.statusLine)
        t->response = Transfer::Response();
    else if (header.name == "etag")
        t->response.etag = header.value;
    else if (header.name == "last-modified")
        t->response.lastModified = header.value;
    else if (header.name == "date")
        t->response.date = header.value;
    else if (header.name == "content-range")
        t->response.contentRange = header.value;
    return size * count;
}

// Writes decoded (or whole) bytes into the file, with the digests and the writeback.
bool Transfer::take(const char *data, size_t size)
{
    if (!fitsLimit(received, size, request.size)) {
        response.overflowed = true;
        return false;
    }
    QFile &file = *request.file;
    if (file.write(data, qint64(size)) != qint64(size)) {
        response.writeFailed = true;
        return false;
    }
    md5.addData(data, int(size));
    if (!request.sha256.isEmpty())
        sha256.addData(data, int(size));
    received += qint64(size);
    // Writing back what has arrived while later bytes come in, so the flush at the end of the file
    // waits for a few megabytes, not for the whole file.
    if (received - writebackFrom >= writebackChunk) {
        startWriteback(file, writebackFrom, received - writebackFrom);
        writebackFrom = received;
    }
    return true;
}

// Takes the whole chunk or nothing: a refused response, a chunk past the listed size, a decode
// error or a failed write fails the attempt.
size_t receiveBody(char *data, size_t size, size_t count, void *userData)
{
    auto *t = static_cast<Transfer *>(userData);
    const size_t bytes = size * count;
    if (!t->response.judged && !t->judgeResponse())
        return 0;
    if (!t->encodedNow()) {
        if (!t->take(data, bytes))
            return 0;
        t->wire = t->received;
        return bytes;
    }
    if (!fitsLimit(t->wire, bytes, t->wireSize())) {
        t->response.overflowed = true;
        return 0;
    }
    t->wireSha256.addData(data, int(bytes));
    t->wire += qint64(bytes);
    const bool decoded = t->decoder->feed(
        data, bytes, [t](const char *out, size_t length) { return t->take(out, length); });
    if (!decoded) {
        t->response.decodeFailed = t->decoder->failure();
        return 0;
    }
    return bytes;
}

// What arrived against every digest and length the manifest gives; empty when it matches.
QString mismatch(Transfer &t, QString &md5, QString &sha256)
{
    if (t.encodedNow()) {
        const EncodedSource &form = t.encodedSource();
        const QString wireSha256 = digestText(t.wireSha256.result());
        if (t.wire != form.size)
            return QStringLiteral("%1 encoded bytes arrived, the manifest lists %2")
                .arg(t.wire)
                .arg(form.size);
        if (wireSha256 != form.sha256)
            return QStringLiteral("the encoded bytes' sha256 %1 differs from the manifest's %2")
                .arg(wireSha256, form.sha256);
        if (!t.decoder->finished())
            return QStringLiteral("the zstd frame ends early");
    }
    md5 = digestText(t.md5.result());
    sha256 = t.request.sha256.isEmpty() ? QString() : digestText(t.sha256.result());
    const FileRequest &r = t.request;
    if (r.size >= 0 && t.received != r.size)
        return QStringLiteral("%1 bytes arrived, the manifest lists %2")
            .arg(t.received)
            .arg(r.size);
    if (md5 != r.md5)
        return QStringLiteral("md5 %1 differs from the manifest's %2").arg(md5, r.md5);
    if (!r.sha256.isEmpty() && sha256 != r.sha256)
        return QStringLiteral("sha256 %1 differs from the manifest's %2").arg(sha256, r.sha256);
    return QString();
}

} // namespace

struct FileTransfers::Pass {
    const std::atomic<bool> *stop;
    TransferLimits limits;
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::list<Transfer> inFlight; // transferring or waiting for their retry
    bool failed = false;

    bool stopped() const { return stop && stop->load(); }
    void add(Transfer &t, int index, const FileRequest &request, const Done &done);
    bool start(Transfer &t);
    void finished(Transfer &t, CURLcode code, const Done &done);
    void complete(Transfer &t, const Done &done);
    void fail(Transfer &t, const QString &why, const Done &done);
    void fallBack(Transfer &t, QString why, const Done &done);
    void retryLater(Transfer &t, const QString &why, long retryAfterSeconds);
    void remove(Transfer &t);
};

FileTransfers::FileTransfers(const std::atomic<bool> *stop, TransferLimits limits)
    : m_pass(std::make_unique<Pass>())
{
    m_pass->stop = stop;
    m_pass->limits = limits;
    m_pass->multi.reset(curl_multi_init());
    if (CURLM *multi = m_pass->multi.get()) {
        curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, maxConnectionsPerHost);
        curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, maxStreamsPerConnection);
    }
}

FileTransfers::~FileTransfers()
{
    for (Transfer &t : m_pass->inFlight)
        m_pass->remove(t);
}

void FileTransfers::Pass::add(Transfer &t, int index, const FileRequest &request, const Done &done)
{
    t.index = index;
    t.request = request;
    t.handle.reset(curl_easy_init());
    CURL *curl = t.handle.get();
    if (!curl)
        return fail(t, request.url + QStringLiteral(": libcurl cannot make a transfer"), done);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.toUtf8().constData());
    curl_easy_setopt(curl, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receiveBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, receiveHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    // A server may send us to another web address, never to a local file or another protocol.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Servers and proxies that refuse anonymous clients must see the same agent on every request.
    curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent);
    // An error page is not the file: a status of 400 or more fails before any body.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receiveBufferBytes);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(limits.connectSeconds));
    // No limit on a transfer that moves: only one that receives nothing is abandoned.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(limits.stallSeconds));
    // Files added before the first connection has said whether it multiplexes wait for it rather
    // than each opening a connection of its own.
    curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
    // A file without its listed length cannot bound what a form decodes to: the whole file only.
    if (request.size < 0)
        t.request.encoded.clear();
    if (const QString why = t.beginSource(); !why.isEmpty())
        return fallBack(t, why, done);
    if (!start(t))
        fail(t, request.url + QStringLiteral(": cannot start the transfer"), done);
}

// Adds the next attempt of t to the multi handle: from the bytes held when a validator guards
// them, else from 0. A file that already holds its listed length is verified at once instead.
bool FileTransfers::Pass::start(Transfer &t)
{
    t.response = Transfer::Response();
    t.error[0] = '\0';
    const bool placed =
        t.wire > 0 && t.ifRange.isEmpty() ? t.restartFromZero() : t.truncateTo(t.received);
    if (!placed)
        return false;
    CURL *curl = t.handle.get();
    t.headers.reset();
    if (t.wire > 0) {
        const QByteArray range = QByteArray::number(t.wire) + '-';
        curl_easy_setopt(curl, CURLOPT_RANGE, range.constData());
        t.headers.reset(curl_slist_append(nullptr, ("If-Range: " + t.ifRange).constData()));
    } else {
        curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, t.headers.get());
    ++t.attempts;
    return curl_multi_add_handle(multi.get(), curl) == CURLM_OK;
}

void FileTransfers::Pass::remove(Transfer &t)
{
    curl_multi_remove_handle(multi.get(), t.handle.get());
    t.closeFile();
}

void FileTransfers::Pass::complete(Transfer &t, const Done &done)
{
    DownloadResult result;
    const QString why = mismatch(t, result.md5, result.sha256);
    if (!why.isEmpty()) {
        const QString text = t.sourceUrl() + QStringLiteral(": ") + why;
        if (t.encodedNow())
            return fallBack(t, text, done);
        if (t.restartedAfterMismatch)
            return fail(t, text, done);
        // Once from 0 with fresh digests: a server that sent one bad copy may send a good one.
        t.restartedAfterMismatch = true;
        reportProblem(QStringLiteral("%1: attempt %2 failed (%3); fetching it again from byte 0")
                          .arg(t.request.label)
                          .arg(t.attempts)
                          .arg(text));
        if (!t.restartFromZero())
            return fail(t, t.request.file->fileName() + QStringLiteral(": cannot be emptied"),
                        done);
        t.retryAt = Clock::now();
        return;
    }
    QFile &file = *t.request.file;
    if (!flushToDisk(file))
        return fail(t, file.fileName() + QStringLiteral(": cannot be written to the disk"), done);
    t.closeFile();
    result.ok = true;
    result.size = t.received;
    if (!done(t.index, result))
        failed = true;
    t.index = -1; // finished: removed from the list by the loop
}

// The form being fetched failed for good: the next one is taken up at once, the whole file last.
void FileTransfers::Pass::fallBack(Transfer &t, QString why, const Done &done)
{
    const auto kindOf = [&t] {
        if (!t.encodedNow())
            return QStringLiteral("the whole file");
        return t.encodedSource().basePath.isEmpty() ? QStringLiteral("the compressed copy")
                                                    : QStringLiteral("the patch");
    };
    for (;;) {
        const QString failed = kindOf();
        ++t.source;
        reportProblem(QStringLiteral("%1: %2 cannot be used (%3); taking %4 instead")
                          .arg(t.request.label, failed, why, kindOf()));
        const QString next = t.beginSource();
        if (next.isEmpty())
            break;
        if (!t.encodedNow())
            return fail(t, next, done);
        why = next;
    }
    t.retryAt = Clock::now();
}

void FileTransfers::Pass::fail(Transfer &t, const QString &why, const Done &done)
{
    DownloadResult result;
    result.failure = why + QStringLiteral(" (attempt %1)").arg(t.attempts);
    t.closeFile();
    done(t.index, result);
    failed = true;
    t.index = -1;
}

void FileTransfers::Pass::retryLater(Transfer &t, const QString &why, long retryAfterSeconds)
{
    qint64 waitMs = 0;
    if (retryAfterSeconds > 0) {
        waitMs = 1000 * std::min<qint64>(retryAfterSeconds, limits.maxRetryAfterSeconds);
    } else {
        const qint64 base = qint64(limits.firstRetryMs) << std::max(0, t.withoutProgress - 1);
        waitMs = base + qint64(QRandomGenerator::global()->bounded(double(base) + 1));
    }
    t.retryAt = Clock::now() + std::chrono::milliseconds(waitMs);
    const qint64 from = t.ifRange.isEmpty() ? 0 : t.wire;
    reportProblem(QStringLiteral("%1: attempt %2 failed (%3); trying again in %4 s from byte %5")
                      .arg(t.request.label)
                      .arg(t.attempts)
                      .arg(why)
                      .arg(double(waitMs) / 1000, 0, 'f', 1)
                      .arg(from));
}

// An attempt has ended: the file is verified, or retried, or it fails.
void FileTransfers::Pass::finished(Transfer &t, CURLcode code, const Done &done)
{
    curl_multi_remove_handle(multi.get(), t.handle.get());
    if (code == CURLE_OK && !t.response.judged && !t.judgeResponse())
        code = CURLE_WRITE_ERROR; // a response without a body, refused
    // A connection closed before the listed length, where the server announced none.
    const bool shortOfSize = t.wireSize() >= 0 && t.wire < t.wireSize();
    if (code == CURLE_OK && !shortOfSize)
        return complete(t, done);

    long status = 0;
    curl_easy_getinfo(t.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_HTTP_RETURNED_ERROR && status == 416)
        t.response.rangeRefused = true;
    bool retry = false;
    if (code == CURLE_OK || t.response.rangeRefused) // short of the listed size, or a bad range
        retry = true;
    else if (code == CURLE_HTTP_RETURNED_ERROR)
        retry = statusMayPass(status);
    else if (code != CURLE_WRITE_ERROR)
        retry = mayPass(code);
    if (t.response.rangeRefused)
        t.ifRange.clear(); // the next attempt starts from 0

    const QString why = code == CURLE_OK
                            ? t.sourceUrl() + QStringLiteral(": the connection closed after %1 of "
                                                             "%2 bytes")
                                                  .arg(t.wire)
                                                  .arg(t.wireSize())
                            : t.failure(code);
    // Bytes fetched again after a start from 0 are no progress: only those past the furthest point.
    const bool progressed = t.wire - t.mostWire >= limits.progressBytes;
    t.mostWire = std::max(t.mostWire, t.wire);
    t.withoutProgress = progressed ? 0 : t.withoutProgress + 1;
    // A form that cannot be decoded will not decode on the next attempt either.
    if (!t.response.decodeFailed.isEmpty())
        retry = false;
    if (!retry || t.withoutProgress >= limits.attemptsWithoutProgress ||
        t.attempts >= limits.attemptsInAll)
        return t.encodedNow() ? fallBack(t, why, done) : fail(t, why, done);
    curl_off_t retryAfter = 0;
    curl_easy_getinfo(t.handle.get(), CURLINFO_RETRY_AFTER, &retryAfter);
    retryLater(t, why, long(retryAfter));
}

bool FileTransfers::run(const Next &next, const Done &done)
{
    Pass &p = *m_pass;
    if (!p.multi)
        return false;
    bool more = true;
    int handedOut = 0;
    while (!p.stopped() && !p.failed) {
        while (more && !p.failed && int(p.inFlight.size()) < maxFilesInFlight) {
            FileRequest request;
            const Offer offer = next(request);
            if (offer == Offer::EndPass)
                p.failed = true;
            if (offer != Offer::File) {
                more = false;
                break;
            }
            p.add(p.inFlight.emplace_back(), handedOut++, request, done);
        }
        p.inFlight.remove_if([](const Transfer &t) { return t.index < 0; });
        if (p.failed || (!more && p.inFlight.empty()))
            break;

        int running = 0;
        curl_multi_perform(p.multi.get(), &running);
        int queued = 0;
        bool ended = false;
        while (CURLMsg *message = curl_multi_info_read(p.multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Transfer *t = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &t);
            const CURLcode code = message->data.result;
            p.finished(*t, code, done);
            ended = true;
            if (p.failed)
                break;
        }
        if (p.failed)
            break;
        // A free place is filled at once: waiting for other sockets first would leave the
        // connection idle for a round trip of someone else's.
        if (ended && more)
            continue;

        // Attempts whose pause is over go again; the loop sleeps at most until the next is due.
        const Clock::time_point now = Clock::now();
        Clock::time_point wake = now + std::chrono::milliseconds(pollMs);
        for (Transfer &t : p.inFlight) {
            if (t.index < 0 || t.retryAt == Clock::time_point())
                continue;
            if (t.retryAt <= now) {
                t.retryAt = Clock::time_point();
                if (t.wireSize() >= 0 && t.wire == t.wireSize()) {
                    p.complete(t, done); // every byte is here: nothing to ask for
                } else if (!p.start(t)) {
                    p.fail(t, t.request.url + QStringLiteral(": cannot start the transfer"), done);
                }
                if (p.failed)
                    break;
            } else {
                wake = std::min(wake, t.retryAt);
            }
        }
        if (p.failed)
            break;
        auto waitMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
        // libcurl's own timers (a transfer just added, a time-out) are due sooner.
        long dueMs = -1;
        curl_multi_timeout(p.multi.get(), &dueMs);
        if (dueMs >= 0)
            waitMs = std::min<qint64>(waitMs, dueMs);
        if (waitMs > 0)
            curl_multi_poll(p.multi.get(), nullptr, 0, int(waitMs), nullptr);
    }
    const bool whole = !p.stopped() && !p.failed && !more && p.inFlight.empty();
    for (Transfer &t : p.inFlight)
        p.remove(t);
    p.inFlight.clear();
    return whole;
}
