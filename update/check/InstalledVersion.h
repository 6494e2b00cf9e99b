#pragma once

#include "update/base/Result.h"

#include <QString>

class Installation;

// The version of the release the updater last installed on an installation, as its manifest
// named it: shown beside the version offered. Kept in a store per installation in the user's
// cache folder; a release installed by other means is not known.
class InstalledVersion {
public:
    // storeDir: the folder of the per-installation stores (empty: the user's cache folder).
    explicit InstalledVersion(const Installation &installation,
                              const QString &storeDir = QString());

    // Empty when none is known.
    QString read() const;
    Result<> write(const QString &version) const;

private:
    QString m_storePath;
};
