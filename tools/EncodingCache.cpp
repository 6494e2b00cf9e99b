/*
 * Keeps encodings in one flat folder as two kinds of file: a short text record named by the
 * caller's key, and the bytes in a file named by their own SHA-256. Keeping writes the bytes and
 * then the record; finding goes the other way, from the record to the bytes it names. A missing,
 * malformed or mismatched file counts as a plain miss, so the caller just encodes again. An empty
 * folder name turns both directions off.
 */
#include "EncodingCache.h"

#include "platform/files/Digest.h"
#include "update/base/DigestText.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

// "1 SIZE SHA256" for kept bytes (in SHA256.zst beside it), "1 SIZE -" for an encoding that was not
// worth keeping.
constexpr char recordVersion[] = "1";

// QSaveFile writes to a temporary file and puts it in place on commit; a short write skips the
// commit, and the old file, if there was one, stays.
bool writeWhole(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

} // namespace

EncodingCache::EncodingCache(const QString &folder) : m_folder(folder)
{
    if (!m_folder.isEmpty())
        QDir().mkpath(m_folder);
}

QString EncodingCache::defaultFolder()
{
    // Without a cache location the name stays empty, which turns the cache off, rather than
    // becoming a path from the root.
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    return cache.isEmpty() ? QString() : cache + QStringLiteral("/updater-manifest/encodings");
}

std::optional<EncodingCache::Found> EncodingCache::find(const QString &key) const
{
    if (m_folder.isEmpty())
        return std::nullopt;
    QFile record(m_folder + QLatin1Char('/') + key);
    if (!record.open(QIODevice::ReadOnly))
        return std::nullopt;
    // 256 bytes are plenty: version, size and 64 hex digits take under 90. "1 5000 -" gives three
    // fields.
    const QList<QByteArray> fields = record.read(256).trimmed().split(' ');
    bool number = false;
    Found found;
    if (fields.size() != 3 || fields[0] != recordVersion)
        return std::nullopt;
    found.size = fields[1].toLongLong(&number);
    if (!number || found.size < 0)
        return std::nullopt;
    // The size alone is an answer: the caller learns that the encoding was not worth keeping
    // without making it again.
    if (fields[2] == "-")
        return found;
    found.sha256 = QString::fromLatin1(fields[2]).toUpper();
    QFile bytes(m_folder + QLatin1Char('/') + found.sha256.toLower() + QStringLiteral(".zst"));
    if (!bytes.open(QIODevice::ReadOnly) || bytes.size() != found.size)
        return std::nullopt;
    // Asks for one byte more than recorded, so a file that grew after the size check fails the
    // comparison below.
    found.bytes = bytes.read(found.size + 1);
    // Whatever happened to the folder since, only the very bytes recorded are given out.
    if (found.bytes.size() != found.size ||
        digestText(os::Digest::of(os::Digest::Kind::Sha256, found.bytes.constData(),
                                  size_t(found.bytes.size()))) != found.sha256)
        return std::nullopt;
    return found;
}

void EncodingCache::keep(const QString &key, qint64 size, const QByteArray &bytes,
                         const QString &sha256) const
{
    if (m_folder.isEmpty())
        return;
    // The bytes first: a record never names bytes that are not there.
    if (!bytes.isEmpty() &&
        !writeWhole(m_folder + QLatin1Char('/') + sha256.toLower() + QStringLiteral(".zst"), bytes))
        return;
    (void)writeWhole(m_folder + QLatin1Char('/') + key,
                     QByteArray(recordVersion) + ' ' + QByteArray::number(size) + ' ' +
                         (bytes.isEmpty() ? QByteArray("-") : sha256.toLower().toLatin1()) + '\n');
}
