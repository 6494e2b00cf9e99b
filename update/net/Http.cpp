#include "update/net/Http.h"

#include "platform/FileReplace.h"
#include "update/base/BodyLimits.h"
#include "update/base/DigestText.h"
#include "update/net/EasyHandle.h"
#include "update/net/HeaderLine.h"
#include "update/net/ProxyName.h"

#include <QCryptographicHash>
#include <QFile>

#include <curl/curl.h>

#include <memory>

namespace {

// How much a download writes before it asks for those bytes to go to disk.
constexpr qint64 writebackChunk = 8 * 1024 * 1024;

// Whole-transfer limits: connection, redirects and body included.
constexpr long manifestTimeoutSeconds = 10;
constexpr long fileTimeoutSeconds = 30;

using WriteCallback = size_t (*)(char *, size_t, size_t, void *);

// Says why a transfer failed: libcurl's own words (the error buffer's detail where it has one,
// such as the certificate problem) or the HTTP status, with the URL.
class FailureText {
public:
    explicit FailureText(CURL *curl) { curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, m_buffer); }

    QString describe(const QString &url, CURLcode result, long status, bool overflowed,
                     qint64 limit) const
    {
        QString why;
        if (overflowed)
            why = QStringLiteral("the body is larger than %1 bytes").arg(limit);
        else if (result != CURLE_OK)
            why = QString::fromUtf8(m_buffer[0] ? m_buffer : curl_easy_strerror(result));
        else
            why = QStringLiteral("HTTP status %1").arg(status);
        return url + QStringLiteral(": ") + why + throughProxy(url);
    }

private:
    char m_buffer[CURL_ERROR_SIZE] = {};
};

// A handle set up with what both transfers share: the URL as its UTF-8 bytes, the sink, the time
// limit and redirects followed. Null when libcurl cannot make one.
EasyHandle configuredHandle(const QString &url, WriteCallback write, void *sink,
                            long timeoutSeconds)
{
    EasyHandle handle = newEasyHandle(url);
    if (!handle)
        return handle;
    CURL *curl = handle.get();
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, sink);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    return handle;
}

// Where the write callbacks put the bytes, with the most they may take (negative: no limit).
struct BufferSink {
    QByteArray *body = nullptr;
    qint64 limit = -1;
    bool overflowed = false;
};
struct FileSink {
    QFile *file = nullptr;
    qint64 limit = -1;
    qint64 received = 0;
    bool overflowed = false;
    QCryptographicHash *md5 = nullptr; // each fed every byte written, when set
    QCryptographicHash *sha256 = nullptr;
    qint64 writebackFrom = 0; // the first byte not yet handed to startWriteback
};

// libcurl write callbacks: userData is the BufferSink, respectively the FileSink. Each takes the
// whole chunk or nothing: a chunk past the limit, or a failed write, fails the transfer.
size_t writeToBuffer(char *data, size_t size, size_t count, void *userData)
{
    auto *sink = static_cast<BufferSink *>(userData);
    const size_t bytes = size * count;
    if (!fitsLimit(sink->body->size(), bytes, sink->limit)) {
        sink->overflowed = true;
        return 0;
    }
    sink->body->append(data, int(bytes));
    return bytes;
}

size_t writeToFile(char *data, size_t size, size_t count, void *userData)
{
    auto *sink = static_cast<FileSink *>(userData);
    const size_t bytes = size * count;
    if (!fitsLimit(sink->received, bytes, sink->limit)) {
        sink->overflowed = true;
        return 0;
    }
    const qint64 written = sink->file->write(data, qint64(bytes));
    if (written < 0)
        return 0;
    if (sink->md5)
        sink->md5->addData(data, int(written));
    if (sink->sha256)
        sink->sha256->addData(data, int(written));
    sink->received += written;
    // Start writing back what has arrived while later bytes come in, so the flush at the end of the
    // file waits for a few megabytes, not for the whole file.
    if (sink->received - sink->writebackFrom >= writebackChunk) {
        startWriteback(*sink->file, sink->writebackFrom, sink->received - sink->writebackFrom);
        sink->writebackFrom = sink->received;
    }
    return size_t(written);
}

struct SlistDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

void appendHeader(HeaderList &list, const QByteArray &header)
{
    // The list keeps its head; only a first append makes a new one, and a failed one frees nothing.
    if (curl_slist *grown = curl_slist_append(list.get(), header.constData())) {
        if (!list)
            list.reset(grown);
    }
}

// Collects the validators of the final response: each status line starts a new response, since
// the headers of every redirect on the way pass through here too.
size_t readHeader(char *data, size_t size, size_t count, void *userData)
{
    auto *validators = static_cast<Validators *>(userData);
    const HeaderLine header = parseHeaderLine(data, size * count);
    if (header.statusLine)
        *validators = Validators();
    else if (header.name == "etag")
        validators->etag = header.value;
    else if (header.name == "last-modified")
        validators->lastModified = header.value;
    return size * count;
}

} // namespace

FetchResult fetchRevalidated(const QString &url, QByteArray &body, qint64 maxBytes,
                             const Validators &kept)
{
    FetchResult fetched;
    BufferSink sink{&body, maxBytes};
    const EasyHandle handle = configuredHandle(url, writeToBuffer, &sink, manifestTimeoutSeconds);
    if (!handle) {
        fetched.failure = url + QStringLiteral(": libcurl cannot make a transfer");
        return fetched;
    }
    body.clear();

    CURL *curl = handle.get();
    const FailureText text(curl);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &fetched.validators);
    HeaderList headers;
    if (!kept.etag.isEmpty())
        appendHeader(headers, "If-None-Match: " + kept.etag);
    if (!kept.lastModified.isEmpty())
        appendHeader(headers, "If-Modified-Since: " + kept.lastModified);
    if (headers)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    fetched.notModified = result == CURLE_OK && status == 304 && !kept.isEmpty();
    fetched.ok = (result == CURLE_OK && status == 200) || fetched.notModified;
    if (!fetched.ok)
        fetched.failure = text.describe(url, result, status, sink.overflowed, maxBytes);
    return fetched;
}

bool fetchUrl(const QString &url, QByteArray &body, qint64 maxBytes, QString *failure)
{
    const FetchResult fetched = fetchRevalidated(url, body, maxBytes, Validators());
    if (!fetched && failure)
        *failure = fetched.failure;
    return fetched.ok;
}

namespace {

int stopRequested(void *stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool> *>(stop)->load() ? 1 : 0;
}

// Runs a file transfer on a configured handle into the open file, flushes the file to the disk,
// and closes it. False with the reason when anything failed.
bool transferToFile(CURL *curl, const QString &url, QFile &file, const FileSink &sink,
                    QString &failure)
{
    const FailureText text(curl);
    // An error page is not the file: a status of 400 or more fails before any body is written.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // Larger chunks than libcurl's 16 KiB: a 32nd of the callbacks and write calls per file.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);

    const CURLcode result = curl_easy_perform(curl);
    const bool flushed = result != CURLE_OK || flushToDisk(file);
    file.close();
    if (result == CURLE_OK && flushed && file.error() == QFileDevice::NoError)
        return true;
    if (!flushed)
        failure = file.fileName() + QStringLiteral(": cannot be written to the disk");
    else if (file.error() != QFileDevice::NoError)
        failure = file.fileName() + QStringLiteral(": write error: ") + file.errorString();
    else
        failure = text.describe(url, result, 0, sink.overflowed, sink.limit);
    return false;
}

} // namespace

bool downloadFile(const QString &url, const QString &localPath, qint64 maxBytes, QString *failure)
{
    DownloadOptions options;
    options.maxBytes = maxBytes;
    const DownloadResult result = download(url, localPath, options);
    if (!result && failure)
        *failure = result.failure;
    return result.ok;
}

DownloadResult download(const QString &url, const QString &localPath,
                        const DownloadOptions &options)
{
    QFile file(localPath);
    // Unbuffered, so a full disk fails the write that hits it instead of surfacing at close.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        DownloadResult result;
        result.failure = localPath + QStringLiteral(": cannot be written: ") + file.errorString();
        return result;
    }
    return download(url, file, options);
}

DownloadResult download(const QString &url, QFile &file, const DownloadOptions &options)
{
    DownloadResult result;
    QCryptographicHash md5(QCryptographicHash::Md5);
    QCryptographicHash sha256(QCryptographicHash::Sha256);
    FileSink sink{&file, options.maxBytes, 0};
    sink.md5 = &md5;
    sink.sha256 = options.sha256 ? &sha256 : nullptr;
    const EasyHandle handle = configuredHandle(url, writeToFile, &sink, fileTimeoutSeconds);
    if (!handle) {
        file.close();
        result.failure = QStringLiteral("cannot set up the transfer of ") + url;
        return result;
    }
    if (options.stop) {
        // libcurl calls this as the bytes arrive, and about once a second while none do.
        curl_easy_setopt(handle.get(), CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(handle.get(), CURLOPT_XFERINFOFUNCTION, stopRequested);
        curl_easy_setopt(handle.get(), CURLOPT_XFERINFODATA, options.stop);
    }
    if (!transferToFile(handle.get(), url, file, sink, result.failure))
        return result;
    result.ok = true;
    result.size = sink.received;
    result.md5 = digestText(md5.result());
    if (options.sha256)
        result.sha256 = digestText(sha256.result());
    return result;
}
