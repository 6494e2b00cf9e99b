#include "update/net/Http.h"

#include "update/base/BodyLimits.h"
#include "update/net/EasyHandle.h"
#include "update/net/ProxyName.h"
#include "update/net/ResponseHeaders.h"

#include <curl/curl.h>

#include <memory>

namespace {

// The whole transfer's limit: connection, redirects and body included.
constexpr long manifestTimeoutSeconds = 10;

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

// Where the write callback puts the bytes, with the most it may take (negative: no limit).
struct BufferSink {
    QByteArray *body = nullptr;
    qint64 limit = -1;
    bool overflowed = false;
};

// libcurl's write callback; userData is the BufferSink. It takes the whole chunk or nothing: a
// chunk past the limit fails the transfer.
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

// Collects the fields of the final response: the headers of every redirect on the way pass
// through here too.
size_t readHeader(char *data, size_t size, size_t count, void *userData)
{
    static_cast<ResponseHeaders *>(userData)->take(data, size * count);
    return size * count;
}

} // namespace

Result<Fetched> fetchRevalidated(const QString &url, QByteArray &body, qint64 maxBytes,
                                 const Validators &kept)
{
    BufferSink sink{&body, maxBytes};
    const EasyHandle handle = configuredHandle(url, writeToBuffer, &sink, manifestTimeoutSeconds);
    if (!handle)
        return Result<Fetched>::failure(url + QStringLiteral(": libcurl cannot make a transfer"));
    body.clear();

    CURL *curl = handle.get();
    const FailureText text(curl);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    ResponseHeaders headers;
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, readHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
    HeaderList conditions;
    if (!kept.etag.isEmpty())
        appendHeader(conditions, "If-None-Match: " + kept.etag);
    if (!kept.lastModified.isEmpty())
        appendHeader(conditions, "If-Modified-Since: " + kept.lastModified);
    if (conditions)
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, conditions.get());

    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    Fetched fetched;
    fetched.validators = {headers.etag, headers.lastModified};
    fetched.notModified = result == CURLE_OK && status == 304 && !kept.isEmpty();
    if ((result == CURLE_OK && status == 200) || fetched.notModified)
        return fetched;
    return Result<Fetched>::failure(text.describe(url, result, status, sink.overflowed, maxBytes));
}

Result<QByteArray> fetchUrl(const QString &url, qint64 maxBytes)
{
    QByteArray body;
    if (const Result<Fetched> fetched = fetchRevalidated(url, body, maxBytes, Validators());
        !fetched)
        return Result<QByteArray>::failure(fetched.problem());
    return body;
}
