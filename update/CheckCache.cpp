/*
 * Keeps file digests between runs, one cache file per installation directory, so that a file with
 * an unchanged stamp need not be hashed again. The constructor loads the entries, and a file it
 * cannot read or accept leaves the cache empty. A stamp from stampOf serves trustedMd5 for a
 * lookup, or record to store fresh digests. Changes stay in memory, marked by m_changed, until
 * save writes them.
 */
#include "update/CheckCache.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace {

constexpr quint32 magic = 0x55504443; // "UPDC"
constexpr quint32 formatVersion = 1;
// A modification this close before the digest was taken may not be in the digest.
constexpr qint64 racyWindowNs = 2'000'000'000;

QString canonicalDir(const QString &installDir)
{
    // The canonical path resolves links, so different spellings of one directory share a cache. It
    // is empty when the directory does not exist, hence the cleaned absolute path.
    const QString canonical = QFileInfo(installDir).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(installDir).absoluteFilePath())
                               : canonical;
}

// QDataStream speaks quint64 and qint64, which the fixed-width types of the stamp need not be.
void writeStamp(QDataStream &out, const os::FileStamp &s)
{
    out << quint8(s.regular) << quint64(s.size) << qint64(s.modifiedNs) << qint64(s.changedNs)
        << quint64(s.fileId) << quint64(s.fileIdHigh) << quint64(s.device);
}

// Reads the fields in the order and widths writeStamp wrote them; a change to one needs the same
// change in the other and a new formatVersion.
void readStamp(QDataStream &in, os::FileStamp &s)
{
    quint8 regular = 0;
    quint64 size = 0, id = 0, idHigh = 0, device = 0;
    qint64 modified = 0, changed = 0;
    in >> regular >> size >> modified >> changed >> id >> idHigh >> device;
    s.regular = regular != 0;
    s.size = size;
    s.modifiedNs = modified;
    s.changedNs = changed;
    s.fileId = id;
    s.fileIdHigh = idHigh;
    s.device = device;
}

QByteArray checksum(const QByteArray &payload)
{
    return QCryptographicHash::hash(payload, QCryptographicHash::Sha256).left(16);
}

} // namespace

CheckCache::CheckCache(const QString &installDir, const QString &cacheDir)
    : m_installDir(canonicalDir(installDir))
{
    const QString dir = cacheDir.isEmpty()
                            ? QStandardPaths::writableLocation(QStandardPaths::CacheLocation)
                            : cacheDir;
    const QByteArray name =
        QCryptographicHash::hash(m_installDir.toUtf8(), QCryptographicHash::Sha256)
            .toHex()
            .left(32);
    m_path = dir + QStringLiteral("/check-") + QString::fromLatin1(name) + QStringLiteral(".cache");

    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    // The last 16 bytes are the checksum of all before them; the size is tested first because
    // chopped needs at least that many.
    if (bytes.size() < 16 || checksum(bytes.chopped(16)) != bytes.right(16))
        return;
    QDataStream in(bytes.chopped(16));
    in.setVersion(QDataStream::Qt_5_15);
    quint32 readMagic = 0, readVersion = 0, count = 0;
    QString dirOfCache;
    in >> readMagic >> readVersion >> dirOfCache >> count;
    // The file name holds only part of the directory's hash, so the full directory stored inside
    // is compared too.
    if (readMagic != magic || readVersion != formatVersion || dirOfCache != m_installDir)
        return;
    QHash<QString, Entry> entries;
    entries.reserve(int(count));
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString path;
        Entry e;
        in >> path;
        readStamp(in, e.stamp);
        in >> e.md5 >> e.sha256 >> e.digestTimeNs;
        entries.insert(path, e);
    }
    // Entries are adopted only after a complete read with no bytes left over, so a bad file never
    // yields half a cache.
    if (in.status() == QDataStream::Ok && in.atEnd())
        m_entries = std::move(entries);
}

bool CheckCache::stampOf(const QString &localPath, os::FileStamp &stamp)
{
#ifdef _WIN32
    return os::fileStamp(QDir::toNativeSeparators(localPath).toStdWString(), stamp);
#else
    return os::fileStamp(QFile::encodeName(localPath).toStdString(), stamp);
#endif
}

QString CheckCache::trustedMd5(const QString &manifestPath, const os::FileStamp &stamp) const
{
    const auto it = m_entries.constFind(manifestPath);
    // The stamp must match and the modification must precede the digest by more than 2 seconds:
    // for a digest taken at 10 s, a change at 7.9 s passes and one at 8 s is refused.
    if (it == m_entries.constEnd() || !stamp.regular || !(it->stamp == stamp) ||
        stamp.modifiedNs >= it->digestTimeNs - racyWindowNs)
        return QString();
    return QString::fromLatin1(it->md5.toHex()).toUpper();
}

void CheckCache::record(const QString &manifestPath, const os::FileStamp &stamp, const QString &md5,
                        const QString &sha256, qint64 digestTimeNs)
{
    Entry e;
    e.stamp = stamp;
    e.md5 = QByteArray::fromHex(md5.toLatin1());
    e.sha256 = QByteArray::fromHex(sha256.toLatin1());
    e.digestTimeNs = digestTimeNs;
    // A new digest time for the same digests is new content for the file: the entry may become
    // trusted where it was not.
    const auto it = m_entries.constFind(manifestPath);
    // An identical entry leaves m_changed alone, so a run with nothing new lets save skip the
    // write.
    if (it != m_entries.constEnd() && it->stamp == e.stamp && it->md5 == e.md5 &&
        it->sha256 == e.sha256 && it->digestTimeNs == e.digestTimeNs)
        return;
    m_entries.insert(manifestPath, e);
    m_changed = true;
}

void CheckCache::keepOnly(const QSet<QString> &manifestPaths)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (manifestPaths.contains(it.key())) {
            ++it;
        } else {
            it = m_entries.erase(it);
            m_changed = true;
        }
    }
}

bool CheckCache::save()
{
    if (!m_changed)
        return true;
    QByteArray payload;
    {
        QDataStream out(&payload, QIODevice::WriteOnly);
        // Pinned to the version the constructor reads with, so a newer Qt still writes the same
        // encoding.
        out.setVersion(QDataStream::Qt_5_15);
        out << magic << formatVersion << m_installDir << quint32(m_entries.size());
        for (auto it = m_entries.constBegin(); it != m_entries.constEnd(); ++it) {
            const Entry &e = it.value();
            out << it.key();
            writeStamp(out, e.stamp);
            out << e.md5 << e.sha256 << e.digestTimeNs;
        }
    }
    payload += checksum(payload);
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    // QSaveFile replaces the old cache only on commit, so a failed write leaves it whole;
    // m_changed then stays set and a later save tries again.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly) || file.write(payload) != payload.size() || !file.commit())
        return false;
    m_changed = false;
    return true;
}
