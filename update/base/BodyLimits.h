#pragma once

#include <QtGlobal>

#include <cstddef>

// The most the updater holds in memory of the two bodies it reads whole, once decoded: a larger
// one is refused, not read. The check and the publisher's tool apply the same bounds.
constexpr qint64 manifestBodyLimit = 64 * 1024 * 1024;
constexpr qint64 signatureBodyLimit = 16 * 1024; // minisign's are about 300 bytes

// Whether more bytes fit after have under limit (-1: no limit), counted by whoever receives them
// rather than with CURLOPT_MAXFILESIZE, which trusts a Content-Length that a hostile server need
// not send, and before the bytes are kept, so a limit bounds memory too.
inline bool fitsLimit(qint64 have, size_t more, qint64 limit)
{
    return limit < 0 || (more <= size_t(limit) && have <= limit - qint64(more));
}
