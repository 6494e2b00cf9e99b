#include "update/net/FileTransfers.h"

#include "update/base/Diagnostics.h"
#include "update/net/FileTransfer.h"

#include <QRandomGenerator>

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <list>

namespace {

using Clock = FileTransfer::Clock;

// At most this many files in flight at once, waiting for a retry included: as many streams as one
// HTTP/2 connection carries, each with its own open file and receive buffer.
constexpr int maxFilesInFlight = 64;
constexpr long maxStreamsPerConnection = 64;
// Over HTTP/1.1 each file needs a connection of its own while it transfers.
constexpr long maxConnectionsPerHost = 6;
// Per transfer; 64 of them stay within a few megabytes.
constexpr long receiveBufferBytes = 128 * 1024;
// How often the loop looks at the stop flag while nothing arrives.
constexpr int pollMs = 50;
// How often a watcher hears of the progress: often enough to look alive, rarely enough to cost
// nothing.
constexpr auto watchInterval = std::chrono::milliseconds(100);

struct MultiDeleter {
    void operator()(CURLM *multi) const { curl_multi_cleanup(multi); }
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

} // namespace

struct FileTransfers::Pass {
    const std::atomic<bool> *stop;
    TransferLimits limits;
    std::unique_ptr<CURLM, MultiDeleter> multi;
    std::list<FileTransfer> inFlight; // transferring or waiting for their retry
    bool failed = false;
    qint64 basesHeld = 0; // of the patches in flight
    Progress progress;
    Clock::time_point lastWatched;

    void tell(const Watch &watch, bool now);

    bool stopped() const { return stop && stop->load(); }
    void add(FileTransfer &t, int index, const FileRequest &request, const Done &done);
    bool start(FileTransfer &t);
    void finished(FileTransfer &t, CURLcode code, const Done &done);
    void complete(FileTransfer &t, const Done &done);
    void fail(FileTransfer &t, const QString &why, const Done &done);
    void fallBack(FileTransfer &t, QString why, const Done &done);
    void retryLater(FileTransfer &t, const QString &why, long retryAfterSeconds);
    void remove(FileTransfer &t);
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
    for (FileTransfer &t : m_pass->inFlight)
        m_pass->remove(t);
}

void FileTransfers::Pass::add(FileTransfer &t, int index, const FileRequest &request,
                              const Done &done)
{
    t.index = index;
    t.request = request;
    t.basesHeld = &basesHeld;
    t.passReceived = &progress.received;
    t.handle = newEasyHandle(request.url);
    CURL *curl = t.handle.get();
    if (!curl)
        return fail(t, request.url + QStringLiteral(": libcurl cannot make a transfer"), done);
    curl_easy_setopt(curl, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, FileTransfer::onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, FileTransfer::onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.error);
    // An error page is not the file: a status of 400 or more fails before any body.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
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
bool FileTransfers::Pass::start(FileTransfer &t)
{
    t.response = FileTransfer::Response();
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

void FileTransfers::Pass::remove(FileTransfer &t)
{
    curl_multi_remove_handle(multi.get(), t.handle.get());
    t.releaseFile();
}

void FileTransfers::Pass::complete(FileTransfer &t, const Done &done)
{
    DownloadResult result;
    const QString why = t.mismatch(result.md5, result.sha256);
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
            return fail(t, t.response.writeFailed, done);
        t.retryAt = Clock::now();
        return;
    }
    os::Status flushed = t.output ? t.output->flush() : os::Status();
    if (flushed)
        flushed = t.request.file->flush();
    if (!flushed)
        return fail(t, t.fileFailure(QStringLiteral("cannot be written to the disk"), flushed),
                    done);
    // The mapping goes before the caller hears of the file: Windows cannot move a mapped file.
    t.releaseFile();
    result.ok = true;
    result.size = t.received;
    if (!done(t.index, result))
        failed = true;
    t.index = -1; // finished: removed from the list by the loop
}

// The form being fetched failed for good: the next one is taken up at once, the whole file last.
void FileTransfers::Pass::fallBack(FileTransfer &t, QString why, const Done &done)
{
    const auto kindOf = [&t] {
        if (!t.encodedNow())
            return QStringLiteral("the whole file");
        return t.encodedSource().basePath.isEmpty() ? QStringLiteral("the compressed copy")
                                                    : QStringLiteral("the patch");
    };
    for (;;) {
        const QString failed = kindOf();
        const qint64 left = t.wireSize() - t.counted;
        ++t.source;
        progress.expectedChange += t.wireSize() - left;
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

void FileTransfers::Pass::tell(const Watch &watch, bool now)
{
    const Clock::time_point at = Clock::now();
    if (!watch || (!now && at - lastWatched < watchInterval))
        return;
    lastWatched = at;
    qint64 mostLeft = -1;
    progress.busiest = -1;
    for (const FileTransfer &t : inFlight) {
        const qint64 left = t.wireSize() < 0 ? 0 : t.wireSize() - t.wire;
        if (t.index >= 0 && left > mostLeft) {
            mostLeft = left;
            progress.busiest = t.index;
        }
    }
    watch(progress);
}

void FileTransfers::Pass::fail(FileTransfer &t, const QString &why, const Done &done)
{
    DownloadResult result;
    result.failure = why + QStringLiteral(" (attempt %1)").arg(t.attempts);
    t.releaseFile();
    done(t.index, result);
    failed = true;
    t.index = -1;
}

void FileTransfers::Pass::retryLater(FileTransfer &t, const QString &why, long retryAfterSeconds)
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
void FileTransfers::Pass::finished(FileTransfer &t, CURLcode code, const Done &done)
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

    QString why = code == CURLE_OK
                      ? t.sourceUrl() + QStringLiteral(": the connection closed after %1 of "
                                                       "%2 bytes")
                                            .arg(t.wire)
                                            .arg(t.wireSize())
                      : t.failure(code);
    // Bytes fetched again after a start from 0 are no progress: only those past the furthest point.
    const bool progressed = t.wire - t.mostWire >= limits.progressBytes;
    t.mostWire = std::max(t.mostWire, t.wire);
    t.withoutProgress = progressed ? 0 : t.withoutProgress + 1;
    // A form that cannot be decoded will not decode on the next attempt either; a patch that does
    // not decode against a base that changed is told as that.
    if (!t.response.decodeFailed.isEmpty()) {
        retry = false;
        if (const QString changed = t.baseChanged(); !changed.isEmpty())
            why = t.sourceUrl() + QStringLiteral(": ") + changed;
    }
    if (!retry || t.withoutProgress >= limits.attemptsWithoutProgress ||
        t.attempts >= limits.attemptsInAll)
        return t.encodedNow() ? fallBack(t, why, done) : fail(t, why, done);
    curl_off_t retryAfter = 0;
    curl_easy_getinfo(t.handle.get(), CURLINFO_RETRY_AFTER, &retryAfter);
    retryLater(t, why, long(retryAfter));
}

bool FileTransfers::run(const Next &next, const Done &done, const Watch &watch)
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
        p.inFlight.remove_if([](const FileTransfer &t) { return t.index < 0; });
        if (p.failed || (!more && p.inFlight.empty()))
            break;
        p.tell(watch, false);

        int running = 0;
        curl_multi_perform(p.multi.get(), &running);
        int queued = 0;
        bool ended = false;
        while (CURLMsg *message = curl_multi_info_read(p.multi.get(), &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            FileTransfer *t = nullptr;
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
        for (FileTransfer &t : p.inFlight) {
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
    p.tell(watch, true);
    for (FileTransfer &t : p.inFlight)
        p.remove(t);
    p.inFlight.clear();
    return whole;
}
