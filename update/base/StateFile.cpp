#include "update/base/StateFile.h"

#include "update/base/InstallFile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <zlib.h>

namespace {

constexpr int checksumSize = 4;

// Fast: a millisecond for a large manifest.
QByteArray checksum(const char *data, qsizetype size)
{
    const quint32 crc = quint32(crc32_z(0L, reinterpret_cast<const Bytef *>(data), size_t(size)));
    return QByteArray(reinterpret_cast<const char *>(&crc), checksumSize);
}

} // namespace

QString cacheFilePath(const QString &dir, const QString &prefix, const QString &key)
{
    const QString folder =
        dir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::CacheLocation) : dir;
    const QByteArray name =
        QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    return folder + QLatin1Char('/') + prefix + QLatin1Char('-') + QString::fromLatin1(name) +
           QStringLiteral(".cache");
}

Result<> replaceStateFile(const QString &path, const QByteArray &bytes)
{
    const QFileInfo file(path);
    QDir().mkpath(file.absolutePath());
    return replaceInstallFile(file.absolutePath(), file.fileName(), bytes);
}

Result<> writeCheckedFile(const QString &path, QByteArray payload)
{
    payload += checksum(payload.constData(), payload.size());
    return replaceStateFile(path, payload);
}

std::optional<QByteArray> readCheckedFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    const qsizetype payloadSize = bytes.size() - checksumSize;
    if (payloadSize < 0 || checksum(bytes.constData(), payloadSize) != bytes.right(checksumSize))
        return std::nullopt;
    bytes.chop(checksumSize); // in place: a copy of a large cache would show in the peak memory
    return bytes;
}
