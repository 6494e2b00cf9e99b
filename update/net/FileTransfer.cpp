#include "update/net/FileTransfer_p.h"

#include "update/base/BodyLimits.h"
#include "update/base/Diagnostics.h"
#include "update/base/DigestText.h"
#include "update/base/PieceRead.h"
#include "update/base/Pieces.h"
#include "update/base/SystemProblem.h"
#include "update/net/ProxyName.h"

#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <ctime>

namespace {

// The largest installed file a patch is applied to: its bytes are read into memory, so that a file
// truncated meanwhile cannot fault a mapping; a larger base takes the next form.
constexpr qint64 maxPatchBaseBytes = 512 * 1024 * 1024;
// The most the bases of all patches in flight may hold together; a patch past it gives way to the
// next form.
constexpr qint64 maxBasesHeld = 1024 * 1024 * 1024;
// How much of a patch's base its digest takes between looks at whether it is still wanted.
constexpr qint64 baseDigestStep = 4 * 1024 * 1024;
// The least of a patch's base that a thread of its own reads.
constexpr std::size_t baseReadPiece = 8 * 1024 * 1024;
// A Last-Modified this much older than the response's Date can no longer change unseen within
// the clock's resolution, so it may guard a resume.
constexpr std::time_t settledLastModifiedSeconds = 60;
// Per transfer; 64 of them stay within a few megabytes.
constexpr long receiveBufferBytes = 128 * 1024;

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

// Scheme, host and port: what one connection serves.
QString originOf(const QString &url)
{
    return QUrl(url)
        .adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                  QUrl::RemoveFragment)
        .toString();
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

FileTransfer::FileTransfer(int index, const FileRequest &request, Shared &shared)
    : m_index(index), m_request(request), m_shared(shared), m_handle(newEasyHandle(request.url)),
      m_feed(*shared.digests, *shared.fed, !request.sha256.isEmpty())
{
    // A file without its listed length cannot bound what a form decodes to: the whole file only.
    // Nor does a file that holds some of the whole file's bytes start again from another form.
    if (m_request.size < 0 || m_request.keptBytes > 0)
        m_request.encoded.clear();
    CURL *curl = m_handle.get();
    if (!curl)
        return;
    curl_easy_setopt(curl, CURLOPT_PRIVATE, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, m_error);
    // An error page is not the file: a status of 400 or more fails before any body.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receiveBufferBytes);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, long(shared.limits.connectSeconds));
    // No limit on the time a transfer that moves takes: one that (nearly) stops is abandoned, and
    // one that trickles (onProgress).
    const TransferLimits &limits = shared.limits;
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT,
                     long(std::max(1, limits.stallBytes / std::max(1, limits.stallSeconds))));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(limits.stallSeconds));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    // Only an https connection may carry many files at once (HTTP/2): files added before the
    // first one has said whether it does wait for it rather than each opening a connection of
    // its own. Over plain http, or to a server known to answer in HTTP/1, waiting would send the
    // files one after another; each takes a connection of its own at once.
    if (m_request.url.startsWith(QLatin1String("https:"), Qt::CaseInsensitive) &&
        !shared.oneFilePerConnection.count(originOf(m_request.url)))
        curl_easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
}

FileTransfer::~FileTransfer()
{
    release();
}

qint64 FileTransfer::bytesLeft() const
{
    return wireSize() < 0 ? 0 : wireSize() - m_wire;
}

void FileTransfer::release()
{
    m_feed.reset(); // the pool may still be writing the file: what it has not written is dropped
    if (m_flush.valid())
        m_flush.wait(); // the pool may still be flushing the file and its mapping
    m_request.file = nullptr;
    releaseDecoder();
}

void FileTransfer::releaseDecoder()
{
    if (m_baseMd5Abandoned)
        *m_baseMd5Abandoned = true;
    m_baseMd5 = {}; // waits for the digest, which reads the base
    m_baseMd5Found.clear();
    m_feed.reset(); // the lanes may still be reading the decoded bytes back
    m_decoder.reset();
    m_output.reset();
    m_shared.basesHeld -= m_baseHeld;
    m_baseHeld = 0;
}

QString FileTransfer::formName() const
{
    if (!encodedNow())
        return QStringLiteral("the whole file");
    switch (encodedSource().kind) {
    case EncodedForm::Compressed:
        break;
    case EncodedForm::Patch:
        return QStringLiteral("the patch");
    case EncodedForm::LzPatch:
        return QStringLiteral("the lzpatch");
    }
    return QStringLiteral("the compressed copy");
}

FileTransfer::Step FileTransfer::begin()
{
    if (!m_handle)
        return fail(m_request.url + QStringLiteral(": libcurl cannot make a transfer"));
    if (m_request.keptBytes > 0)
        return takeKept();
    if (const Result<> ready = beginSource(); !ready)
        return fallBack(ready.problem());
    return prepareAttempt();
}

QByteArray FileTransfer::resumableAs() const
{
    return !encodedNow() && m_wire > 0 ? m_ifRange : QByteArray();
}

// The bytes an earlier run left go into the digests from the file, never cut or written, and the
// transfer goes on after them: a whole file is verified at once, a partial one asks for the rest.
FileTransfer::Step FileTransfer::takeKept()
{
    const qint64 kept = m_request.keptBytes;
    setRequestUrl(m_handle.get(), m_request.url);
    if (m_request.size < 0 || kept > m_request.size) {
        if (!restartFromZero())
            return fail(m_response.writeFailed);
        return prepareAttempt();
    }
    m_feed.addInFile(*m_request.file, 0, std::size_t(kept));
    m_received = m_wire = m_mostWire = m_counted = kept;
    m_ifRange = m_request.keptIfRange;
    if (m_wire == wireSize())
        return complete();
    return prepareAttempt();
}

// Readies the next attempt: from the bytes held when a validator guards them, else from 0.
FileTransfer::Step FileTransfer::prepareAttempt()
{
    m_response = Response();
    m_error[0] = '\0';
    // Bytes held without a validator start again from 0. Otherwise the first attempt at a form
    // finds the file at the bytes held (a kept prefix may still be being hashed, which a cut would
    // wait for); a later one may find more after a failed write.
    bool placed = true;
    if (m_wire > 0 && m_ifRange.isEmpty())
        placed = restartFromZero();
    else if (m_attempts > 0)
        placed = truncateTo(m_received);
    if (!placed)
        return fail(m_response.writeFailed);
    CURL *curl = m_handle.get();
    m_headers.reset();
    if (m_wire > 0) {
        const QByteArray range = QByteArray::number(m_wire) + '-';
        curl_easy_setopt(curl, CURLOPT_RANGE, range.constData());
        m_headers.reset(curl_slist_append(nullptr, ("If-Range: " + m_ifRange).constData()));
    } else {
        curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, m_headers.get());
    ++m_attempts;
    m_attemptStart = Clock::now();
    m_attemptFrom = m_wire;
    return Step::Attempt;
}

FileTransfer::Step FileTransfer::retryDue()
{
    m_retryAt = Clock::time_point();
    if (wireSize() >= 0 && m_wire == wireSize())
        return complete(); // every byte is here: nothing to ask for
    return prepareAttempt();
}

FileTransfer::Step FileTransfer::fail(const QString &why)
{
    m_result = Result<Arrival>::failure(why + QStringLiteral(" (attempt %1)").arg(m_attempts));
    release();
    return Step::Failed;
}

// The form being fetched failed for good: the next one is taken up at once, the whole file last.
FileTransfer::Step FileTransfer::fallBack(QString why)
{
    for (;;) {
        const QString failed = formName();
        const qint64 left = wireSize() - m_counted;
        ++m_source;
        m_shared.expectedChange += wireSize() - left;
        reportProblem(QStringLiteral("%1: %2 cannot be used (%3); taking %4 instead")
                          .arg(m_request.label, failed, why, formName()));
        const Result<> next = beginSource();
        if (next)
            break;
        if (!encodedNow())
            return fail(next.problem());
        why = next.problem();
    }
    m_retryAt = Clock::now();
    return Step::Wait;
}

FileTransfer::Step FileTransfer::retryLater(const QString &why, long retryAfterSeconds)
{
    const TransferLimits &limits = m_shared.limits;
    qint64 waitMs = 0;
    if (retryAfterSeconds > 0) {
        waitMs = 1000 * std::min<qint64>(retryAfterSeconds, limits.maxRetryAfterSeconds);
    } else {
        const qint64 base = qint64(limits.firstRetryMs) << std::max(0, m_withoutProgress - 1);
        waitMs = base + qint64(QRandomGenerator::global()->bounded(double(base) + 1));
    }
    m_retryAt = Clock::now() + std::chrono::milliseconds(waitMs);
    const qint64 from = m_ifRange.isEmpty() ? 0 : m_wire;
    reportProblem(QStringLiteral("%1: attempt %2 failed (%3); trying again in %4 s from byte %5")
                      .arg(m_request.label)
                      .arg(m_attempts)
                      .arg(why)
                      .arg(double(waitMs) / 1000, 0, 'f', 1)
                      .arg(from));
    return Step::Wait;
}

// Every byte of the form is in: the file is verified against what the manifest lists and
// flushed, or fetched once more, or the next form is taken.
FileTransfer::Step FileTransfer::complete()
{
    if (const os::Status failed = m_feed.settle(); !failed)
        return fail(fileFailure(QStringLiteral("cannot be written"), failed));
    Result<Arrival> arrived = verified();
    if (!arrived) {
        const QString text = sourceUrl() + QStringLiteral(": ") + arrived.problem();
        if (encodedNow())
            return fallBack(text);
        if (m_restartedAfterMismatch)
            return fail(text);
        // Once from 0 with fresh digests: a server that sent one bad copy may send a good one.
        m_restartedAfterMismatch = true;
        const QString which = m_attempts == 0 ? QStringLiteral("the bytes an earlier run kept")
                                              : QStringLiteral("attempt %1").arg(m_attempts);
        reportProblem(QStringLiteral("%1: %2 failed (%3); fetching it again from byte 0")
                          .arg(m_request.label, which, text));
        if (!restartFromZero())
            return fail(m_response.writeFailed);
        m_retryAt = Clock::now();
        return Step::Wait;
    }
    m_arrival = arrived.take();
    m_arrival.size = m_received;
    MappedOutput *const output = m_output.get();
    os::OpenFile *const file = m_request.file;
    // Nothing touches the file or its mapping until the flush has ended.
    auto flush = std::make_shared<std::packaged_task<os::Status()>>([output, file] {
        const os::Status flushed = output ? output->flush() : os::Status::ok();
        return flushed ? file->flush() : flushed;
    });
    m_flush = flush->get_future();
    m_shared.flushes->submit([flush] { (*flush)(); });
    return Step::Flushing;
}

bool FileTransfer::flushReady() const
{
    return m_flush.valid() &&
           m_flush.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

FileTransfer::Step FileTransfer::flushed()
{
    const os::Status flushed = m_flush.get();
    if (!flushed)
        return fail(fileFailure(QStringLiteral("cannot be written to the disk"), flushed));
    // The mapping goes before the caller hears of the file: Windows cannot move a mapped file.
    release();
    m_result = m_arrival;
    return Step::Done;
}

// An attempt has ended: the file is verified, or retried, or it fails.
FileTransfer::Step FileTransfer::attemptEnded(CURLcode code)
{
    long version = 0;
    curl_easy_getinfo(m_handle.get(), CURLINFO_HTTP_VERSION, &version);
    if (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1)
        m_shared.oneFilePerConnection.insert(originOf(m_request.url));
    if (code == CURLE_OK && !m_response.judged && !judgeResponse())
        code = CURLE_WRITE_ERROR; // a response without a body, refused
    // A connection closed before the listed length, where the server announced none.
    const bool shortOfSize = wireSize() >= 0 && m_wire < wireSize();
    if (code == CURLE_OK && !shortOfSize)
        return complete();

    long status = 0;
    curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_HTTP_RETURNED_ERROR && status == 416)
        m_response.rangeRefused = true;
    bool retry = false;
    if (code == CURLE_OK || m_response.rangeRefused) // short of the listed size, or a bad range
        retry = true;
    else if (code == CURLE_HTTP_RETURNED_ERROR)
        retry = statusMayPass(status);
    else if (code == CURLE_ABORTED_BY_CALLBACK)
        retry = m_response.tooSlow;
    else if (code != CURLE_WRITE_ERROR)
        retry = mayPass(code);
    if (m_response.rangeRefused)
        m_ifRange.clear(); // the next attempt starts from 0

    QString why = code == CURLE_OK
                      ? sourceUrl() + QStringLiteral(": the connection closed after %1 of %2 bytes")
                                          .arg(m_wire)
                                          .arg(wireSize())
                      : failure(code);
    // Bytes fetched again after a start from 0 are no progress: only those past the furthest point.
    const TransferLimits &limits = m_shared.limits;
    const bool progressed = m_wire - m_mostWire >= limits.progressBytes && !m_response.tooSlow;
    m_mostWire = std::max(m_mostWire, m_wire);
    m_withoutProgress = progressed ? 0 : m_withoutProgress + 1;
    // A form that cannot be decoded will not decode on the next attempt either; a patch that does
    // not decode against a base that changed is told as that.
    if (!m_response.decodeFailed.isEmpty()) {
        retry = false;
        if (const Result<> unchanged = baseUnchanged(); !unchanged)
            why = sourceUrl() + QStringLiteral(": ") + unchanged.problem();
    }
    if (!retry || m_withoutProgress >= limits.attemptsWithoutProgress ||
        m_attempts >= limits.attemptsInAll)
        return encodedNow() ? fallBack(why) : fail(why);
    curl_off_t retryAfter = 0;
    curl_easy_getinfo(m_handle.get(), CURLINFO_RETRY_AFTER, &retryAfter);
    return retryLater(why, long(retryAfter));
}

QString FileTransfer::failure(CURLcode code) const
{
    QString why;
    if (!m_response.refused.isEmpty())
        why = m_response.refused;
    else if (!m_response.decodeFailed.isEmpty())
        why = QStringLiteral("cannot be decoded: ") + m_response.decodeFailed;
    else if (m_response.overflowed)
        why = QStringLiteral("more than the listed %1 bytes arrived").arg(wireSize());
    else if (m_response.tooSlow)
        why = QStringLiteral("slower than %1 bytes a second on average after %2 s")
                  .arg(m_shared.limits.slowBytesPerSecond)
                  .arg(m_shared.limits.slowAfterSeconds);
    else if (!m_response.writeFailed.isEmpty())
        why = m_response.writeFailed;
    else if (code != CURLE_OK)
        why = QString::fromUtf8(m_error[0] ? m_error : curl_easy_strerror(code)) +
              throughProxy(sourceUrl());
    return sourceUrl() + QStringLiteral(": ") + why;
}

QString FileTransfer::fileFailure(const QString &what, const os::Status &status) const
{
    return systemProblem(m_request.filePath + QStringLiteral(": ") + what, status);
}

// The file cut to the bytes the digests hold (a failed write may have left more); the next byte
// is written after them.
bool FileTransfer::truncateTo(qint64 length)
{
    // A mapped file keeps its length: the decoder writes over whatever lies past the bytes held.
    if (m_output)
        return true;
    if (const os::Status failed = m_feed.settle(); !failed) {
        m_response.writeFailed = fileFailure(QStringLiteral("cannot be written"), failed);
        return false;
    }
    const os::Status cut = m_request.file->truncate(std::uint64_t(length));
    if (!cut)
        m_response.writeFailed =
            fileFailure(QStringLiteral("cannot be cut to the bytes held"), cut);
    return bool(cut);
}

bool FileTransfer::restartFromZero()
{
    m_feed.reset();
    m_wireSha256.reset();
    m_received = 0;
    m_wire = 0;
    m_ifRange.clear();
    if (m_decoder) {
        // A decode that had ended let its view go: the frame decodes into a new one.
        if (m_output->viewGone()) {
            m_output = std::make_unique<MappedOutput>(*m_request.file, m_request.size);
            if (!m_output->ok()) {
                m_response.writeFailed = fileFailure(
                    QStringLiteral("cannot be mapped again to decode into"), m_output->status());
                return false;
            }
        }
        m_decoder->restart(m_output->data());
    }
    return truncateTo(0);
}

// Sets the transfer up for the form at m_source, from byte 0 with nothing counted against it.
// Fails, saying why, when it cannot be fetched (a patch's base that changed since the check, or is
// too large to hold, alone or beside the bases of the other patches in flight).
Result<> FileTransfer::beginSource()
{
    releaseDecoder();
    m_attempts = 0;
    m_withoutProgress = 0;
    m_mostWire = 0;
    m_counted = 0;
    m_restartedAfterMismatch = false;
    if (!restartFromZero())
        return Result<>::failure(m_response.writeFailed);
    setRequestUrl(m_handle.get(), sourceUrl());
    if (!encodedNow())
        return Result<>::success();
    const EncodedSource &form = encodedSource();
    QByteArray base;
    if (!form.basePath.isEmpty()) {
        Result<QByteArray> read = readBase();
        if (!read)
            return Result<>::failure(form.basePath + QStringLiteral(": ") + read.problem());
        base = read.take();
        m_baseMd5Abandoned = std::make_shared<std::atomic<bool>>(false);
        m_baseMd5 = std::async(std::launch::async, [base, abandoned = m_baseMd5Abandoned] {
            os::Digest md5(os::Digest::Kind::Md5);
            for (qint64 at = 0; at < base.size(); at += baseDigestStep) {
                if (*abandoned)
                    return QByteArray();
                md5.add(base.constData() + at, size_t(qMin(baseDigestStep, base.size() - at)));
            }
            return QByteArray::fromStdString(md5.finish());
        });
    }
    m_output = std::make_unique<MappedOutput>(*m_request.file, m_request.size);
    if (!m_output->ok())
        return Result<>::failure(
            fileFailure(QStringLiteral("cannot be given its %1 bytes on the disk to decode into")
                            .arg(m_request.size),
                        m_output->status()));
    m_decoder = formDecoder(form.kind, base, m_request.size, m_output->data());
    return Result<>::success();
}

// Reads the patch's base whole: through its folder, a regular file only, at most the size the
// check saw and the updater's bound; or why it cannot.
Result<QByteArray> FileTransfer::readBase()
{
    const auto cannot = [](const QString &why) { return Result<QByteArray>::failure(why); };
    const EncodedSource &form = encodedSource();
    if (!form.baseFolder || !form.baseFolder->isOpen())
        return cannot(QStringLiteral("cannot be read as a patch's base: ") +
                      (form.baseFolder ? QString::fromStdString(form.baseFolder->walkError().text())
                                       : QStringLiteral("its folder cannot be opened")));
    os::OpenFile file;
    if (const os::Status opened = form.baseFolder->openForReading(form.baseName, file); !opened)
        return cannot(QStringLiteral("cannot be read as a patch's base: ") +
                      QString::fromStdString(os::InstallFolder::readRefusal(opened)));
    os::FileStamp stamp;
    if (const os::Status stamped = file.stamp(stamp); !stamped)
        return cannot(QStringLiteral("cannot be read as a patch's base: ") +
                      QString::fromStdString(stamped.text()));
    const qint64 size = qint64(stamp.size);
    if (size > maxPatchBaseBytes)
        return cannot(QStringLiteral("is larger than a patch's base may be (%1 bytes)")
                          .arg(maxPatchBaseBytes));
    if (form.baseSize >= 0 && size != form.baseSize)
        return cannot(QStringLiteral("changed since the check (%1 bytes then, %2 now)")
                          .arg(form.baseSize)
                          .arg(size));
    if (m_shared.basesHeld + size > maxBasesHeld)
        return cannot(QStringLiteral("the bases of the patches in flight already hold as much "
                                     "memory as the updater allows"));
    QByteArray base;
    base.resize(int(size));
    m_baseHeld = size;
    m_shared.basesHeld += m_baseHeld;
    const PieceRead read = readInPieces(file, base.data(), std::size_t(size),
                                        piecesFor(std::size_t(size), baseReadPiece));
    if (!read.failure)
        return cannot(QStringLiteral("cannot be read as a patch's base: ") +
                      QString::fromStdString(read.failure.text()));
    // Shorter than its stamp said, or longer: written to while it was read.
    char more = 0;
    std::size_t past = 0;
    if (read.cutShort || !file.readAt(std::uint64_t(size), &more, 1, past) || past != 0)
        return cannot(QStringLiteral("changed while it was read"));
    return base;
}

// Why the patch's base can no longer be used (it changed since the check); empty when it is the
// base the check saw, or for another form.
Result<> FileTransfer::baseUnchanged()
{
    if (m_baseMd5.valid())
        m_baseMd5Found = m_baseMd5.get();
    if (m_baseMd5Found.isEmpty() || m_baseMd5Found == encodedSource().baseMd5)
        return Result<>::success();
    return Result<>::failure(
        encodedSource().basePath +
        QStringLiteral(" changed since the check: md5 %1, the patch applies to %2")
            .arg(digestText(m_baseMd5Found), digestText(encodedSource().baseMd5)));
}

// Decides whether the body of the current response may go into the file: a 200 starts it again
// from 0 (and its validators may guard a later resume), a 206 continues it only where its range
// starts at the bytes held. Anything else is refused.
bool FileTransfer::judgeResponse()
{
    m_response.judged = true;
    long status = 0;
    curl_easy_getinfo(m_handle.get(), CURLINFO_RESPONSE_CODE, &status);
    const ResponseHeaders &headers = m_response.headers;
    if (status == 200) {
        if (m_wire > 0 && !restartFromZero())
            return false;
        if (!headers.etag.isEmpty() && !headers.etag.startsWith("W/")) {
            m_ifRange = headers.etag;
        } else if (!headers.lastModified.isEmpty() && !headers.date.isEmpty()) {
            const std::time_t modified = curl_getdate(headers.lastModified.constData(), nullptr);
            const std::time_t date = curl_getdate(headers.date.constData(), nullptr);
            if (modified >= 0 && date >= 0 && modified <= date - settledLastModifiedSeconds)
                m_ifRange = headers.lastModified;
        }
        return true;
    }
    if (status == 206) {
        qint64 first = -1, total = -1;
        if (parseContentRange(headers.contentRange, first, total) && first == m_wire &&
            (wireSize() < 0 || total == wireSize()))
            return true;
        m_response.rangeRefused = true;
        m_response.refused =
            QStringLiteral("the server sent the range \"%1\" where byte %2 was asked")
                .arg(QString::fromLatin1(headers.contentRange))
                .arg(m_wire);
        return false;
    }
    if (status == 416)
        m_response.rangeRefused = true;
    m_response.refused = QStringLiteral("HTTP status %1").arg(status);
    return false;
}

size_t FileTransfer::onHeader(char *data, size_t size, size_t count, void *userData)
{
    auto *t = static_cast<FileTransfer *>(userData);
    ResponseHeaders &headers = t->m_response.headers;
    if (headers.take(data, size * count)) {
        // A new response, its status not yet looked at.
        const ResponseHeaders fresh = headers;
        t->m_response = Response();
        t->m_response.headers = fresh;
    }
    return size * count;
}

// Hands whole-file bytes to be written into the file, and counts them; a write that failed
// before fails the attempt.
bool FileTransfer::take(const char *data, size_t size)
{
    if (!fitsLimit(m_received, size, m_request.size)) {
        m_response.overflowed = true;
        return false;
    }
    if (const os::Status failed = m_feed.writeFailure(); !failed) {
        m_response.writeFailed = fileFailure(QStringLiteral("cannot be written"), failed);
        return false;
    }
    m_feed.setAmongOthers(m_shared.inFlight > 1);
    m_feed.write(*m_request.file, std::uint64_t(m_received), data, size);
    m_received += qint64(size);
    return true;
}

// Counts bytes decoded in place into the file's mapping: the digests (the lanes read them back
// from the file) and the length held. A page under writeback is taken out of every mapping of it,
// which stops each core the process runs on: a mapped file is written back only once its view
// has gone, which is as soon as the decoder is done, while the lanes still hash.
bool FileTransfer::count(const char *, size_t size)
{
    m_feed.setAmongOthers(m_shared.inFlight > 1);
    m_feed.addInFile(*m_request.file, std::uint64_t(m_received), size);
    m_received += qint64(size);
    m_output->wroteUpTo(m_received);
    return true;
}

// A byte fetched again after a restart is counted once into the pass's progress.
void FileTransfer::countProgress()
{
    if (m_wire > m_counted)
        m_shared.received += m_wire - m_counted;
    m_counted = std::max(m_counted, m_wire);
}

// Takes the whole chunk or nothing: a refused response, a chunk past the listed size, a decode
// error or a failed write fails the attempt.
int FileTransfer::onProgress(void *userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *t = static_cast<FileTransfer *>(userData);
    const TransferLimits &limits = t->m_shared.limits;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->m_attemptStart)
            .count();
    if (ms < qint64(limits.slowAfterSeconds) * 1000)
        return 0;
    if ((t->m_wire - t->m_attemptFrom) * 1000 >= limits.slowBytesPerSecond * ms)
        return 0;
    t->m_response.tooSlow = true;
    return 1; // CURLE_ABORTED_BY_CALLBACK
}

size_t FileTransfer::onBody(char *data, size_t size, size_t count, void *userData)
{
    auto *t = static_cast<FileTransfer *>(userData);
    const size_t bytes = size * count;
    if (!t->m_response.judged && !t->judgeResponse())
        return 0;
    if (!t->encodedNow()) {
        if (!t->take(data, bytes))
            return 0;
        t->m_wire = t->m_received;
        t->countProgress();
        return bytes;
    }
    if (!fitsLimit(t->m_wire, bytes, t->wireSize())) {
        t->m_response.overflowed = true;
        return 0;
    }
    t->m_wireSha256.add(data, bytes);
    t->m_wire += qint64(bytes);
    t->countProgress();
    const Result<> decoded = t->m_decoder->feed(
        data, bytes, [t](const char *out, size_t length) { return t->count(out, length); });
    if (!decoded) {
        t->m_response.decodeFailed = decoded.problem();
        return 0;
    }
    if (t->m_decoder->finished())
        t->m_output->finishWriting();
    return bytes;
}

// What arrived, with its digests, when it matches every digest and length the manifest gives (an
// encoded form's own too); else how it differs.
Result<Arrival> FileTransfer::verified()
{
    const auto differs = [](const QString &why) { return Result<Arrival>::failure(why); };
    if (const Result<> unchanged = baseUnchanged(); !unchanged)
        return differs(unchanged.problem());
    if (encodedNow()) {
        const EncodedSource &form = encodedSource();
        const QByteArray wireSha256 = QByteArray::fromStdString(m_wireSha256.finish());
        if (m_wire != form.size)
            return differs(QStringLiteral("%1 encoded bytes arrived, the manifest lists %2")
                               .arg(m_wire)
                               .arg(form.size));
        if (wireSha256 != form.sha256)
            return differs(
                QStringLiteral("the encoded bytes' sha256 %1 differs from the manifest's %2")
                    .arg(digestText(wireSha256), digestText(form.sha256)));
        if (!m_decoder->finished())
            return differs(form.kind == EncodedForm::LzPatch
                               ? QStringLiteral("the lzpatch ends early")
                               : QStringLiteral("the zstd frame ends early"));
    }
    const FileFeed::Digests digests = m_feed.finish();
    Arrival arrival;
    arrival.md5 = digests.md5;
    arrival.sha256 = m_request.sha256.isEmpty() ? QByteArray() : digests.sha256;
    if (m_request.size >= 0 && m_received != m_request.size)
        return differs(QStringLiteral("%1 bytes arrived, the manifest lists %2")
                           .arg(m_received)
                           .arg(m_request.size));
    if (arrival.md5 != m_request.md5)
        return differs(QStringLiteral("md5 %1 differs from the manifest's %2")
                           .arg(digestText(arrival.md5), digestText(m_request.md5)));
    if (!m_request.sha256.isEmpty() && arrival.sha256 != m_request.sha256)
        return differs(QStringLiteral("sha256 %1 differs from the manifest's %2")
                           .arg(digestText(arrival.sha256), digestText(m_request.sha256)));
    return arrival;
}
