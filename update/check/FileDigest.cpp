/*
 * Computes digests of a file in 64 KiB steps, so memory use does not grow with the file. Both
 * functions that take a path share hashFile, whose three outcomes let each decide what a read
 * error means: fileMd5 accepts the partial digest, fileDigests turns it into a failure. The
 * overload for an open file has its own loop, reading by offset.
 */
#include "update/check/FileDigest.h"

#include "update/base/DigestText.h"

#include "platform/Digest.h"

#include <QFile>

#include <initializer_list>
#include <memory>
#include <vector>

namespace {

enum class Read { NotOpened, Stopped, Complete };

// Feeds the file's bytes to each hash through one buffer; after Stopped, a read error ended the
// loop early and the hashes cover what was read.
Read hashFile(const QString &filePath, std::initializer_list<os::Digest *> hashes,
              qint64 *size = nullptr)
{
    QFile file(filePath);
    // Unbuffered: the 64 KiB buffer below is the only one, so every byte is copied once.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return Read::NotOpened;

    constexpr qint64 bufferSize = 65536;
    const auto buffer = std::make_unique<char[]>(bufferSize);
    qint64 total = 0;
    Read result = Read::Complete;
    while (!file.atEnd()) {
        const qint64 got = file.read(buffer.get(), bufferSize);
        // Zero counts as a stop too: atEnd has just said that bytes remain, so a file cut short
        // meanwhile would otherwise keep the loop going.
        if (got <= 0) {
            result = Read::Stopped;
            break;
        }
        for (os::Digest *hash : hashes)
            hash->add(buffer.get(), size_t(got));
        total += got;
    }
    file.close();
    // Set after a stop as well, and then it counts only the bytes that were hashed.
    if (size)
        *size = total;
    return result;
}

QString upperHex(os::Digest &hash)
{
    return digestText(hash.finish());
}

} // namespace

QString fileMd5(const QString &filePath)
{
    os::Digest md5(os::Digest::Kind::Md5);
    // An empty file still yields 32 digits, the MD5 of no bytes, so empty text means only that the
    // open failed.
    if (hashFile(filePath, {&md5}) == Read::NotOpened)
        return QString();
    return upperHex(md5);
}

Result<FileDigests> fileDigests(const QString &filePath)
{
    os::Digest md5(os::Digest::Kind::Md5);
    os::Digest sha256(os::Digest::Kind::Sha256);
    FileDigests digests;
    switch (hashFile(filePath, {&md5, &sha256}, &digests.size)) {
    case Read::NotOpened:
        return Result<FileDigests>::failure(filePath + QStringLiteral(": cannot be opened"));
    case Read::Stopped:
        return Result<FileDigests>::failure(filePath +
                                            QStringLiteral(": cannot be read to its end"));
    case Read::Complete:
        break;
    }
    digests.md5 = upperHex(md5);
    digests.sha256 = upperHex(sha256);
    return digests;
}

Result<FileDigests> fileDigests(const os::OpenFile &file, const QString &name)
{
    os::Digest md5(os::Digest::Kind::Md5);
    os::Digest sha256(os::Digest::Kind::Sha256);
    std::vector<char> buffer(65536);
    std::uint64_t at = 0;
    // A successful read of no bytes marks the end. With full reads, a file of 100,000 bytes gives
    // 65,536, then 34,464, then 0, and at ends as its size.
    for (;;) {
        std::size_t got = 0;
        if (!file.readAt(at, buffer.data(), buffer.size(), got))
            return Result<FileDigests>::failure(name +
                                                QStringLiteral(": cannot be read to its end"));
        if (got == 0)
            break;
        md5.add(buffer.data(), got);
        sha256.add(buffer.data(), got);
        at += got;
    }
    FileDigests digests;
    digests.md5 = upperHex(md5);
    digests.sha256 = upperHex(sha256);
    digests.size = qint64(at);
    return digests;
}
