#pragma once

#include "update/base/BodyLimits.h"
#include "update/base/Result.h"

#include <QByteArray>
#include <QString>

// The manifest's blocking HTTP GET, one libcurl easy handle per call. curl_global_init must have
// run before the first call on any thread. Redirects are followed to http and https only. A pass's
// files travel by FileTransfers.

// True for text that names an http:// or https:// URL, as a source the updater fetches; anything
// else is a local file to the publisher's tool.
inline bool isHttpUrl(const QString &text)
{
    return text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://"));
}

// What a server said identifies a response's content, for asking later whether it changed.
struct Validators {
    QByteArray etag;
    QByteArray lastModified;

    bool isEmpty() const { return etag.isEmpty() && lastModified.isEmpty(); }
};

// What a fetch that may revalidate the caller's kept body found: a 200 with the body, or a 304 to
// a conditional request.
struct Fetched {
    bool notModified = false; // the 304: the caller's kept body is still the current one
    Validators validators;    // of the final response, after redirects
};

// Like fetchUrl, but sends If-None-Match and If-Modified-Since from kept when it is not empty, and
// accepts a 304 to that conditional request (body then stays empty). Fails naming the URL and why.
Result<Fetched> fetchRevalidated(const QString &url, QByteArray &body, qint64 maxBytes,
                                 const Validators &kept);

// The response body, which may be empty, only when the transfer completed, the final status, after
// redirects, is 200 and the decoded body holds at most maxBytes; else the reason, naming the URL.
// 10 s for the whole transfer.
Result<QByteArray> fetchUrl(const QString &url, qint64 maxBytes = manifestBodyLimit);
