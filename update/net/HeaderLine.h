#pragma once

#include <QByteArray>

#include <cstddef>

// One line as libcurl's header callback hands it over: a status line, which starts a new response
// (every redirect on the way has its own), or a field with its lower-case name and its value.
struct HeaderLine {
    bool statusLine = false;
    QByteArray name; // empty for a status line or a line that is no field
    QByteArray value;
};

inline HeaderLine parseHeaderLine(const char *data, size_t size)
{
    HeaderLine header;
    const QByteArray line = QByteArray(data, int(size)).trimmed();
    header.statusLine = line.startsWith("HTTP/");
    const int colon = line.indexOf(':');
    if (!header.statusLine && colon > 0) {
        header.name = line.left(colon).trimmed().toLower();
        header.value = line.mid(colon + 1).trimmed();
    }
    return header;
}
