#pragma once

#include "update/base/BodyLimits.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstddef>

class QFile;

// Blocking HTTP GETs, one libcurl easy handle per call. curl_global_init must have run before the
// first call on any thread. Both are safe to call from any thread, never two at once on one handle.
// Redirects are followed to http and https only.

// What a server said identifies a response's content, for asking later whether it changed.
struct Validators {
    QByteArray etag;
    QByteArray lastModified;

    bool isEmpty() const { return etag.isEmpty() && lastModified.isEmpty(); }
};

// The outcome of a fetch that may revalidate what the caller kept.
struct FetchResult {
    bool ok = false;          // a 200 with the body, or a 304 to a conditional request
    bool notModified = false; // the 304: the caller's kept body is still the current one
    QString failure;          // why not, naming the URL
    Validators validators;    // of the final response, after redirects

    explicit operator bool() const { return ok; }
};

// Like fetchUrl, but sends If-None-Match and If-Modified-Since from kept when it is not empty, and
// accepts a 304 to that conditional request (body then stays empty).
FetchResult fetchRevalidated(const QString &url, QByteArray &body, qint64 maxBytes,
                             const Validators &kept);

// Fills body with the response body (emptied first). True only when the transfer completed, the
// final status, after redirects, is 200 and the decoded body holds at most maxBytes; the body may
// then be empty. 10 s for the whole transfer. On failure, failure (when given) gets the reason.
bool fetchUrl(const QString &url, QByteArray &body, qint64 maxBytes = manifestBodyLimit,
              QString *failure = nullptr);

// Streams the response body into localPath, created or emptied, and flushes it to the disk. True
// when the transfer completed with a final status below 400, every byte reached the disk and, when
// maxBytes is not negative, no more than maxBytes arrived (the transfer stops at the first byte
// past it). When the file cannot be opened, no request is sent. After a failure the file holds
// whatever arrived, and failure (when given) the reason. 30 s for the whole transfer.
bool downloadFile(const QString &url, const QString &localPath, qint64 maxBytes = -1,
                  QString *failure = nullptr);

// What a download checks while the bytes arrive.
struct DownloadOptions {
    qint64 maxBytes = -1; // the transfer stops at the first byte past it; negative: no limit
    bool sha256 = false;  // compute the SHA-256 as well as the MD5
    // When set and true, the transfer is abandoned as the next bytes arrive, or within a second.
    const std::atomic<bool> *stop = nullptr;
};

// What arrived: the digests of exactly the bytes written (upper-case hex) and their count.
struct DownloadResult {
    bool ok = false;
    QString failure; // why not, naming the URL or the file
    QString md5;
    QString sha256; // empty unless asked for
    qint64 size = 0;

    explicit operator bool() const { return ok; }
};

// downloadFile with the checks of options, hashing each chunk as it is written, so the file is
// never read back.
DownloadResult download(const QString &url, const QString &localPath,
                        const DownloadOptions &options = {});

// The same into a file already open for writing, unbuffered (so that the write that hits a full
// disk fails): the bytes go where the descriptor points, whatever its name names by now. The file
// is closed when it returns.
DownloadResult download(const QString &url, QFile &file, const DownloadOptions &options = {});
