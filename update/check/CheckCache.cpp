#include "update/check/CheckCache.h"

#include "update/base/Installation.h"
#include "update/base/StateFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr quint32 magic = 0x55504443; // "UPDC"
constexpr quint32 formatVersion = 6;
// A modification this close before the digest was taken may not be in the digest.
constexpr qint64 racyWindowNs = 2'000'000'000;

// The file is a flat run of fixed-width fields in the machine's own byte order (a cache never
// leaves the machine), read with plain copies: a warm check of many files spends its time on the
// files, not on decoding.
class Writer {
public:
    template <typename T> void put(T value)
    {
        m_bytes.append(reinterpret_cast<const char *>(&value), int(sizeof value));
    }
    void putBytes(const char *data, int size) { m_bytes.append(data, size); }
    void putText(const QString &text)
    {
        const QByteArray utf8 = text.toUtf8();
        put(quint32(utf8.size()));
        putBytes(utf8.constData(), utf8.size());
    }
    // A stamp but for its regular flag, which the entry's flags carry.
    void putStamp(const os::FileStamp &stamp)
    {
        put(stamp.size);
        put(stamp.modifiedNs);
        put(stamp.changedNs);
        put(stamp.fileId);
        put(stamp.fileIdHigh);
        put(stamp.device);
    }
    void reserve(qsizetype size) { m_bytes.reserve(int(size)); }
    QByteArray &bytes() { return m_bytes; }

private:
    QByteArray m_bytes;
};

class Reader {
public:
    Reader(const char *data, qsizetype size) : m_at(data), m_end(data + size) {}

    template <typename T> bool get(T &value)
    {
        return getBytes(reinterpret_cast<char *>(&value), qsizetype(sizeof value));
    }
    bool getBytes(char *out, qsizetype size)
    {
        if (m_end - m_at < size)
            return false;
        std::memcpy(out, m_at, size_t(size));
        m_at += size;
        return true;
    }
    bool getText(QString &text)
    {
        quint32 size = 0;
        if (!get(size) || quint64(m_end - m_at) < size)
            return false;
        text = QString::fromUtf8(m_at, int(size));
        m_at += size;
        return true;
    }
    bool getStamp(os::FileStamp &stamp)
    {
        return get(stamp.size) && get(stamp.modifiedNs) && get(stamp.changedNs) &&
               get(stamp.fileId) && get(stamp.fileIdHigh) && get(stamp.device);
    }
    bool atEnd() const { return m_at == m_end; }

private:
    const char *m_at;
    const char *m_end;
};

enum EntryFlags : quint8 { Regular = 1 };

template <size_t N> bool toDigest(const QByteArray &bytes, std::array<char, N> &out)
{
    if (bytes.size() != qsizetype(N))
        return false;
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
}

} // namespace

CheckCache::CheckCache(const Installation &installation, const QString &cacheDir)
    : m_installDir(installation.canonicalPath())
{
    m_path = cacheFilePath(cacheDir, QStringLiteral("check"), m_installDir);
    const std::optional<QByteArray> payload = readCheckedFile(m_path);
    if (!payload)
        return;
    Reader in(payload->constData(), payload->size());
    quint32 readMagic = 0, readVersion = 0, count = 0;
    QString dirOfCache;
    if (!in.get(readMagic) || !in.get(readVersion) || readMagic != magic ||
        readVersion != formatVersion || !in.getText(dirOfCache) || dirOfCache != m_installDir ||
        !in.get(count))
        return;
    QHash<QString, Entry> entries;
    entries.reserve(int(qMin<quint32>(count, 1u << 24)));
    for (quint32 i = 0; i < count; ++i) {
        QString path;
        Entry e;
        quint8 flags = 0;
        if (!in.getText(path) || !in.get(flags) || !in.getStamp(e.stamp) ||
            !in.getBytes(e.md5.data(), qsizetype(e.md5.size())) || !in.get(e.digestTimeNs))
            return;
        e.stamp.regular = (flags & Regular) != 0;
        entries.insert(path, e);
    }
    quint32 folders = 0;
    if (!in.get(folders))
        return;
    QHash<QString, Absent> absent;
    for (quint32 i = 0; i < folders; ++i) {
        QString folder;
        Absent a;
        if (!in.getText(folder) || !in.getStamp(a.stamp) ||
            !in.getBytes(a.names.data(), qsizetype(a.names.size())) || !in.get(a.timeNs))
            return;
        absent.insert(folder, a);
    }
    if (in.atEnd()) {
        m_entries = std::move(entries);
        m_absent = std::move(absent);
        m_absentKept = m_absent;
    }
}

void CheckCache::forgetAbsent(const QString &folder)
{
    m_absentKept.remove(folder);
}

bool CheckCache::trustedAbsent(const QString &folder, const os::FileStamp &stamp,
                               const QByteArray &namesDigest) const
{
    const auto it = m_absentKept.constFind(folder);
    std::array<char, 16> names{};
    return it != m_absentKept.constEnd() && toDigest(namesDigest, names) && it->names == names &&
           it->stamp == stamp &&
           std::max(stamp.modifiedNs, stamp.changedNs) < it->timeNs - racyWindowNs;
}

void CheckCache::recordAbsent(const QString &folder, const os::FileStamp &stamp,
                              const QByteArray &namesDigest, qint64 timeNs)
{
    Absent a;
    if (!toDigest(namesDigest, a.names))
        return;
    a.stamp = stamp;
    a.timeNs = timeNs;
    m_absentKept.insert(folder, a);
}

QByteArray CheckCache::trustedMd5(const QString &manifestPath, const os::FileStamp &stamp) const
{
    const auto it = m_entries.constFind(manifestPath);
    if (it == m_entries.constEnd() || !stamp.regular || !(it->stamp == stamp) ||
        stamp.modifiedNs >= it->digestTimeNs - racyWindowNs)
        return QByteArray();
    return QByteArray(it->md5.data(), int(it->md5.size()));
}

void CheckCache::record(const QString &manifestPath, const os::FileStamp &stamp,
                        const QByteArray &md5, qint64 digestTimeNs)
{
    Entry e;
    e.stamp = stamp;
    if (!toDigest(md5, e.md5))
        return; // not a digest this cache could vouch for
    e.digestTimeNs = digestTimeNs;
    const auto it = m_entries.constFind(manifestPath);
    if (it != m_entries.constEnd() && it->stamp == e.stamp && it->md5 == e.md5 &&
        it->digestTimeNs == e.digestTimeNs)
        return;
    m_entries.insert(manifestPath, e);
    m_changed = true;
}

void CheckCache::keepOnly(const ManifestEntries &listed,
                          const QMap<QString, QList<RemovedBytes>> &removals)
{
    // An installation's first check has nothing to drop, however long its release.
    if (m_entries.isEmpty())
        return;
    // Hash lookups first: when every cached path is listed, as at nearly every check, nothing
    // needs the ordered map's slower ones.
    int cachedAndListed = 0;
    for (auto it = listed.cbegin(); it != listed.cend(); ++it)
        cachedAndListed += m_entries.contains(it.key()) ? 1 : 0;
    if (cachedAndListed == m_entries.size())
        return;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (listed.contains(it.key()) || removals.contains(it.key())) {
            ++it;
        } else {
            it = m_entries.erase(it);
            m_changed = true;
        }
    }
}

Result<> CheckCache::save()
{
    if (!m_changed && m_absentKept == m_absent)
        return Result<>::success();
    // Room for all of it at once, as for names in ASCII: grown by halves, the bytes of a large
    // installation's cache were copied on the way, and held twice at the copy.
    constexpr qsizetype fixedPerEntry = 4 + 1 + 6 * 8 + 16 + 8;
    constexpr qsizetype fixedPerFolder = 4 + 6 * 8 + 16 + 8;
    qsizetype room = 64 + m_installDir.size();
    for (auto it = m_entries.constBegin(); it != m_entries.constEnd(); ++it)
        room += fixedPerEntry + it.key().size();
    for (auto it = m_absentKept.constBegin(); it != m_absentKept.constEnd(); ++it)
        room += fixedPerFolder + it.key().size();
    Writer out;
    out.reserve(room);
    out.put(magic);
    out.put(formatVersion);
    out.putText(m_installDir);
    out.put(quint32(m_entries.size()));
    for (auto it = m_entries.constBegin(); it != m_entries.constEnd(); ++it) {
        const Entry &e = it.value();
        out.putText(it.key());
        out.put(quint8(e.stamp.regular ? Regular : 0));
        out.putStamp(e.stamp);
        out.putBytes(e.md5.data(), int(e.md5.size()));
        out.put(e.digestTimeNs);
    }
    out.put(quint32(m_absentKept.size()));
    for (auto it = m_absentKept.constBegin(); it != m_absentKept.constEnd(); ++it) {
        const Absent &a = it.value();
        out.putText(it.key());
        out.putStamp(a.stamp);
        out.putBytes(a.names.data(), int(a.names.size()));
        out.put(a.timeNs);
    }
    // Handed over, not shared: the checksum is added in place, not to a copy of the cache.
    Result<> written = writeCheckedFile(m_path, std::move(out.bytes()));
    if (written) {
        m_changed = false;
        m_absent = m_absentKept;
    }
    return written;
}
