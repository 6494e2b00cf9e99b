/*
 * Makes a four-byte CRC-32 with zlib and replaces small files whole through QSaveFile.
 */
#include "update/StateFile.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

#include <zlib.h>

QByteArray cacheChecksum(const char *data, qsizetype size)
{
    const quint32 crc = quint32(crc32_z(0L, reinterpret_cast<const Bytef *>(data), size_t(size)));
    return QByteArray(reinterpret_cast<const char *>(&crc), cacheChecksumSize);
}

bool replaceStateFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    // A short write skips commit, and QSaveFile then discards its temporary file, leaving the old
    // one.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}
