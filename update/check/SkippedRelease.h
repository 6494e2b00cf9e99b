#pragma once

#include "update/base/Result.h"

#include <QByteArray>
#include <QString>

class Installation;

// The release a person chose to skip on an installation: its version and the digest of its
// manifest, so the same release is not offered again while a re-signed or a new one is. Kept in a
// store per installation in the user's cache folder only: never in the installation, where any
// local writer could plant a skip.
class SkippedRelease {
public:
    // storeDir: the folder of the per-installation stores (empty: the user's cache folder).
    explicit SkippedRelease(const Installation &installation, const QString &storeDir = QString());

    // Whether the release of this version and manifest digest (32 bytes) was skipped here.
    bool skips(const QString &version, const QByteArray &manifestSha256) const;
    // Remembers the release as skipped, in place of any skipped before.
    Result<> skip(const QString &version, const QByteArray &manifestSha256) const;

private:
    QString m_storePath;
};
