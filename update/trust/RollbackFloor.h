#pragma once

#include "update/base/Result.h"

#include <QMap>
#include <QString>

#include <optional>

class Installation;

// The rollback floor of an installation: for each manifest URL, the newest signing time accepted,
// so that a server cannot hand back an older signed manifest (and the older release it lists)
// once a newer one was seen. It belongs to the installation, not to whoever runs the updater: it
// is kept in the installation's own file and in a store per installation in the user's cache
// folder, and the newest of those and of the per-user file that earlier updaters kept counts, so
// neither another user's home nor a deleted cache lowers it.
class RollbackFloor {
public:
    // Reads the floors of the installation (which must outlive this). storeDir: the folder of the
    // per-installation stores (empty: the user's cache folder); legacyPath: the per-user file of
    // earlier updaters, only read (empty: the user's own). A missing, unreadable or oversized file
    // (or anything but a regular file) means no floor from it.
    explicit RollbackFloor(const Installation &installation, const QString &storeDir = QString(),
                           const QString &legacyPath = QString());

    std::optional<qint64> newest(const QString &manifestUrl) const;

    // Raises the URL's floor to timestamp in the installation's file and in its store, where it
    // is lower: each is read again and merged with, never overwritten by a stale copy, the store
    // under a lock of its own and the installation's file under the installation lock the caller
    // holds. Writes nothing when the floor does not rise. On failure the problem names each place
    // that could not be written and why.
    Result<> record(const QString &manifestUrl, qint64 timestamp);

    // Sets the URL's floor to timestamp in the installation's file and in its store, lowering a
    // higher one (which only a floor no release reached may be), the same way as record. The
    // per-user file of earlier updaters is only ever read, so a floor there stays.
    Result<> reset(const QString &manifestUrl, qint64 timestamp);

    // Where the floor is kept, for the person who reads a refusal.
    QString places() const;

private:
    Result<> write(const QString &manifestUrl, qint64 timestamp, bool lower);

    const Installation &m_installation;
    QString m_storePath;
    QMap<QString, qint64> m_newest;
};
