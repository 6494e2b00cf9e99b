#include "update/base/StateFile.h"

#include "platform/files/Digest.h"
#include "platform/files/InstallFolder.h"
#include "platform/qt/Paths.h"
#include "update/base/InstallFile.h"
#include "update/base/PieceRead.h"
#include "update/base/Pieces.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <vector>

#include <zlib.h>

namespace {

constexpr int checksumSize = 4;
// The largest file of the kind writeCheckedFile makes: a check cache of the largest release, or a
// kept manifest at its bound.
constexpr qint64 maxCheckedFileBytes = 256 * 1024 * 1024;

// The least a thread of its own checksums: a kept manifest of 14 MB takes 6 ms on one core.
constexpr size_t checksumPiece = 2 * 1024 * 1024;
// What a piece reads before it checksums it, while the bytes are still in the core's cache.
constexpr size_t checksumSlice = 256 * 1024;

// The CRC-32 of the first counted bytes of size, from the CRCs of its pieces (pieceRange(size, i,
// pieces), each over its part below counted), combined as zlib combines them.
QByteArray combinedCrc(const std::vector<uLong> &crcs, std::size_t size, std::size_t counted)
{
    const int pieces = int(crcs.size());
    uLong whole = crcs[0];
    for (int piece = 1; piece < pieces; ++piece) {
        const auto [from, to] = pieceRange(size, piece, pieces);
        whole = crc32_combine(whole, crcs[std::size_t(piece)],
                              z_off_t(from < counted ? std::min(to, counted) - from : 0));
    }
    const auto crc = quint32(whole);
    return QByteArray(reinterpret_cast<const char *>(&crc), checksumSize);
}

// A large file's in pieces on several threads.
QByteArray checksum(const char *data, qsizetype size)
{
    const int pieces = piecesFor(size_t(size), checksumPiece);
    std::vector<uLong> crcs(size_t(pieces), 0);
    runInPieces(pieces, [&](int piece) {
        const auto [from, to] = pieceRange(size_t(size), piece, pieces);
        crcs[size_t(piece)] = crc32_z(0L, reinterpret_cast<const Bytef *>(data) + from, to - from);
    });
    return combinedCrc(crcs, size_t(size), size_t(size));
}

// name in folder opened for reading, when it is a regular file of at most maxBytes: its size.
std::optional<std::size_t> openBounded(const os::InstallFolder &folder, const QString &name,
                                       qint64 maxBytes, os::OpenFile &file)
{
    os::FileStamp stamp;
    if (!folder.openForReading(qtos::nativePath(name), file) || !file.stamp(stamp) ||
        stamp.size > std::uint64_t(maxBytes))
        return std::nullopt;
    return std::size_t(stamp.size);
}

} // namespace

QString cacheFilePath(const QString &dir, const QString &prefix, const QString &key)
{
    const QString folder =
        dir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::CacheLocation) : dir;
    const QByteArray utf8 = key.toUtf8();
    const std::string digest =
        os::Digest::of(os::Digest::Kind::Sha256, utf8.constData(), size_t(utf8.size()));
    const QByteArray name = QByteArray::fromStdString(digest).toHex().left(32);
    return folder + QLatin1Char('/') + prefix + QLatin1Char('-') + QString::fromLatin1(name) +
           QStringLiteral(".cache");
}

Result<> replaceStateFile(const QString &path, const QByteArray &bytes)
{
    const QFileInfo file(path);
    QDir().mkpath(file.absolutePath());
    const os::InstallFolder folder(qtos::nativePath(file.absolutePath()), {});
    return replaceFileIn(folder, file.absolutePath(), file.fileName(), bytes);
}

Result<> writeCheckedFile(const QString &path, QByteArray payload)
{
    payload += checksum(payload.constData(), payload.size());
    return replaceStateFile(path, payload);
}

std::optional<QByteArray> readBoundedFile(const os::InstallFolder &folder, const QString &name,
                                          qint64 maxBytes)
{
    std::string bytes;
    if (maxBytes < 0 || !folder.readFile(qtos::nativePath(name), std::uint64_t(maxBytes), bytes))
        return std::nullopt;
    return QByteArray::fromStdString(bytes);
}

std::optional<QByteArray> readBoundedFile(const QString &path, qint64 maxBytes)
{
    const QFileInfo info(path);
    const os::InstallFolder folder(qtos::nativePath(info.absolutePath()), {});
    return readBoundedFile(folder, info.fileName(), maxBytes);
}

std::optional<QByteArray> readCheckedFile(const QString &path)
{
    const QFileInfo info(path);
    const os::InstallFolder folder(qtos::nativePath(info.absolutePath()), {});
    os::OpenFile file;
    const std::optional<std::size_t> size =
        openBounded(folder, info.fileName(), maxCheckedFileBytes, file);
    if (!size || *size < std::size_t(checksumSize))
        return std::nullopt;
    const std::size_t payloadSize = *size - checksumSize;
    QByteArray bytes(qsizetype(*size), Qt::Uninitialized);
    const char *const data = bytes.constData();
    // Each slice checksummed as soon as it is read, while it is still in the cache.
    const int pieces = piecesFor(*size, checksumPiece);
    std::vector<uLong> crcs(std::size_t(pieces), 0);
    const PieceRead read = readInPieces(
        file, bytes.data(), *size, pieces, checksumSlice,
        [&](int piece, std::size_t at, std::size_t got) {
            const std::size_t counted = at < payloadSize ? std::min(at + got, payloadSize) - at : 0;
            uLong &crc = crcs[std::size_t(piece)];
            crc =
                crc32_combine(crc, crc32_z(0L, reinterpret_cast<const Bytef *>(data + at), counted),
                              z_off_t(counted));
        });
    if (!read || combinedCrc(crcs, *size, payloadSize) != bytes.right(checksumSize))
        return std::nullopt;
    // A file that grew after its length was taken is not the file that was checked.
    char beyond = 0;
    std::size_t more = 0;
    if (!file.readAt(*size, &beyond, 1, more) || more != 0)
        return std::nullopt;
    bytes.chop(checksumSize); // in place: a copy of a large cache would show in the peak memory
    return bytes;
}
