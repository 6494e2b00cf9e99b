/*
 * Computes zlib's CRC-32 and returns its four bytes in the machine's own byte order.
 */
#include "update/Checksum.h"

#include <zlib.h>

QByteArray cacheChecksum(const char *data, qsizetype size)
{
    const quint32 crc = quint32(crc32_z(0L, reinterpret_cast<const Bytef *>(data), size_t(size)));
    return QByteArray(reinterpret_cast<const char *>(&crc), cacheChecksumSize);
}
