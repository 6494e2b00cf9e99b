#pragma once

#include "update/base/Result.h"

#include <QString>

class Installation;

// That an update of an installation waits for the programs that hold its files to exit, so that a
// start meanwhile can say so instead of failing on the lock the waiter holds. Kept in a store per
// installation in the user's cache folder, naming the waiting process.
class WaitingUpdate {
public:
    // storeDir: the folder of the per-installation stores (empty: the user's cache folder).
    explicit WaitingUpdate(const Installation &installation, const QString &storeDir = QString());

    // Whether a process that said it waits still runs.
    bool waits() const;
    // Says that the calling process waits, until end().
    Result<> begin() const;
    void end() const;

private:
    QString m_storePath;
};
