#pragma once

#include <QByteArray>

// A CRC-32 for telling a whole cache file from a damaged one: fast (a millisecond for a large
// manifest), and no signature, since anyone who can write the cache folder can also write it.
QByteArray cacheChecksum(const char *data, qsizetype size);

constexpr int cacheChecksumSize = 4;
