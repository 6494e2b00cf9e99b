#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>

// Blocking HTTP GETs, one libcurl easy handle per call. curl_global_init must have run before the
// first call on any thread. Both are safe to call from any thread, never two at once on one handle.

// Fills body with the response body (emptied first). True only when the transfer completed and the
// final status, after redirects, is 200; the body may then be empty. 10 s for the whole transfer.
bool fetchUrl(const QString &url, QByteArray &body);

// Streams the response body into localPath, created or emptied. True when the transfer completed
// with a final status below 400 and every byte reached the file. When the file cannot be opened, no
// request is sent. After a failure the file holds whatever arrived. 30 s for the whole transfer.
bool downloadFile(const QString &url, const QString &localPath);

// libcurl write callbacks: userData is the QByteArray, respectively the open QFile.
// writeToFile reports the bytes actually written, so a failed write fails the transfer.
size_t writeToBuffer(char *data, size_t size, size_t count, void *userData);
size_t writeToFile(char *data, size_t size, size_t count, void *userData);
