/*
 * Computes digests by reading an open file from its first byte to its end. The entry points differ
 * only in how they come by the file: by path, by path and stamp, or already open from the caller.
 * They share one read loop, and a failed open or read gives up the whole result, never a partial
 * digest.
 */
#include "update/base/FileDigest.h"

#include "update/base/DigestText.h"

#include "platform/files/Digest.h"
#include "platform/qt/Paths.h"

#include <initializer_list>
#include <memory>

namespace {

// Feeds every byte of the open file to each hash through one 64 KiB buffer; false when a read
// fails before the end. size, when given, gets the length read.
bool hashOpenFile(const os::OpenFile &file, std::initializer_list<os::Digest *> hashes,
                  qint64 *size = nullptr)
{
    constexpr std::size_t bufferSize = 65536;
    const auto buffer = std::make_unique<char[]>(bufferSize);
    std::uint64_t at = 0;
    for (;;) {
        std::size_t got = 0;
        if (!file.readAt(at, buffer.get(), bufferSize, got))
            return false;
        // A read that succeeds with no bytes marks the end; an empty file comes here at once, with
        // length 0.
        if (got == 0)
            break;
        for (os::Digest *hash : hashes)
            hash->add(buffer.get(), got);
        // Advances by what was read, not by the buffer's size, so a short read skips nothing:
        // after 65536 and then 100 bytes, the next read starts at 65636.
        at += got;
    }
    if (size)
        *size = qint64(at);
    return true;
}

Result<FileDigests> digestsOf(const os::OpenFile &file, const QString &name)
{
    os::Digest md5(os::Digest::Kind::Md5);
    os::Digest sha256(os::Digest::Kind::Sha256);
    FileDigests digests;
    // Both hashes take the same buffers in one pass, so the two digests and the length describe
    // the same bytes even if the file is written to meanwhile.
    if (!hashOpenFile(file, {&md5, &sha256}, &digests.size))
        return Result<FileDigests>::failure(name + QStringLiteral(": cannot be read to its end"));
    digests.md5 = digestText(md5.finish());
    digests.sha256 = digestText(sha256.finish());
    return digests;
}

Result<FileDigests> openFailure(const QString &name, const os::Status &status)
{
    return Result<FileDigests>::failure(name +
                                        QStringLiteral(": cannot be opened as a regular "
                                                       "file (") +
                                        QString::fromStdString(status.text()) + QLatin1Char(')'));
}

} // namespace

QByteArray stampedFileMd5(const QString &filePath, const os::FileStamp &stamp)
{
    os::OpenFile file;
    if (!os::openStamped(qtos::nativePath(filePath), stamp, file))
        return QByteArray();
    os::Digest md5(os::Digest::Kind::Md5);
    // Empty can only mean failure here, since even a file without bytes has an MD5 of 16 bytes.
    if (!hashOpenFile(file, {&md5}))
        return QByteArray();
    return QByteArray::fromStdString(md5.finish());
}

Result<FileDigests> fileDigests(const QString &filePath)
{
    os::OpenFile file;
    if (const os::Status status = os::openRegular(qtos::nativePath(filePath), file); !status)
        return openFailure(filePath, status);
    return digestsOf(file, filePath);
}

Result<FileDigests> stampedFileDigests(const QString &filePath, const os::FileStamp &stamp)
{
    os::OpenFile file;
    if (const os::Status status = os::openStamped(qtos::nativePath(filePath), stamp, file); !status)
        return openFailure(filePath, status);
    return digestsOf(file, filePath);
}

Result<FileDigests> fileDigests(const os::OpenFile &file, const QString &name)
{
    return digestsOf(file, name);
}
