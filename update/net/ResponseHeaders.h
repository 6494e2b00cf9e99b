#pragma once

#include <QByteArray>

#include <cstddef>

// The fields of a response the updater reads, as libcurl's header callback hands the lines over:
// each status line starts a new response (every redirect on the way has its own), so only the
// final response's fields remain.
struct ResponseHeaders {
    QByteArray etag, lastModified, date, contentRange;

    // Takes one line; true when it was a status line, which began a new response.
    bool take(const char *data, size_t size)
    {
        const QByteArray line = QByteArray(data, int(size)).trimmed();
        if (line.startsWith("HTTP/")) {
            *this = ResponseHeaders();
            return true;
        }
        const int colon = line.indexOf(':');
        if (colon <= 0)
            return false;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "etag")
            etag = value;
        else if (name == "last-modified")
            lastModified = value;
        else if (name == "date")
            date = value;
        else if (name == "content-range")
            contentRange = value;
        return false;
    }
};
