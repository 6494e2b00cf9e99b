#pragma once

#include "platform/files/FileStamp.h"
#include "update/UpdateEntry.h"
#include "update/base/Result.h"
#include "update/manifest/Manifest.h"

#include <QHash>
#include <QMap>
#include <QString>

#include <array>

class Installation;

// What earlier checks and passes verified about the files of one installation, so that a check
// with nothing to do reads no file's bytes. An entry is trusted only while the file's stamp (size,
// modification and change time, identity, device) is exactly the recorded one and the file was
// last modified more than two seconds before its digest was taken: a write in the same moment as
// the hash could otherwise go unseen (git's racy-timestamp rule, widened for FAT's 2 s clock).
// It holds nothing a check would not compute again; when in doubt, the file is hashed.
class CheckCache {
public:
    // Reads the cache of the installation from cacheDir (empty: the user's cache folder), the
    // file named by its canonical path. A missing, unreadable, corrupt or foreign file reads as
    // empty.
    explicit CheckCache(const Installation &installation, const QString &cacheDir = QString());

    // The MD5 (16 bytes) recorded for the manifest path when the stamp lets it be trusted; else
    // empty.
    QByteArray trustedMd5(const QString &manifestPath, const os::FileStamp &stamp) const;

    // Records the MD5 (16 bytes) taken at digestTimeNs (before the file was read) for a file of
    // that stamp. Only the MD5 is kept: it is the digest a check compares.
    void record(const QString &manifestPath, const os::FileStamp &stamp, const QByteArray &md5,
                qint64 digestTimeNs);

    // Drops what is no longer listed (the keys are the manifest's paths), so the cache never
    // speaks for a file the release left.
    void keepOnly(const ManifestEntries &listed,
                  const QMap<QString, QList<RemovedBytes>> &removals = {});

    // Folders where every name a release removes was found missing, so that a warm check need not
    // ask for each of them again: a folder whose own stamp is the recorded one has had no entry
    // made, removed or renamed in it since, so names missing then are missing still. namesDigest
    // covers the names asked (a manifest that removes other names there asks again). Trusted
    // only for a folder last changed more than two seconds before its stamp was taken. A check
    // forgets the record of each folder it asks and cannot trust, and records again what it
    // found; the records of folders a release does not ask stay, one at most a folder.
    bool trustedAbsent(const QString &folder, const os::FileStamp &stamp,
                       const QByteArray &namesDigest) const;
    void forgetAbsent(const QString &folder);
    // stamp and timeNs: the folder's stamp and the clock, both taken before the names were asked.
    void recordAbsent(const QString &folder, const os::FileStamp &stamp,
                      const QByteArray &namesDigest, qint64 timeNs);

    // Writes the cache in one step when its content changed.
    Result<> save();

    QString filePath() const { return m_path; }

private:
    // The digest held inline: a cache of 100,000 files stays a few megabytes.
    struct Entry {
        os::FileStamp stamp;
        std::array<char, 16> md5{};
        qint64 digestTimeNs = 0;
    };

    struct Absent {
        os::FileStamp stamp;
        std::array<char, 16> names{};
        qint64 timeNs = 0;
        bool operator==(const Absent &o) const
        {
            return stamp == o.stamp && names == o.names && timeNs == o.timeNs;
        }
    };

    QString m_path;
    QString m_installDir;
    QHash<QString, Entry> m_entries;
    QHash<QString, Absent> m_absent, m_absentKept; // as read; as this run keeps them
    bool m_changed = false;
};
