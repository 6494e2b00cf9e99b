#pragma once

#include "update/UpdateEntry.h"

#include <QMap>
#include <QString>

// The entries (manifest path -> upper-case digest) whose local file under installDir is missing,
// cannot be read, or differs, in the map's order. A directory at a listed path counts as stale.
UpdateList staleFiles(const QMap<QString, QString> &entries, const QString &installDir);

// Decides which files of an installation need an update. Construct, call checkForUpdates once,
// then read updateList and message.
class UpdateChecker {
public:
    UpdateChecker(const QString &manifestUrl, const QString &installDir);

    // True when the manifest was fetched and read and named at least one valid file, whether or not
    // any of them needs an update; false otherwise.
    bool checkForUpdates();

    // The files that are missing, unreadable or differ, in UTF-16 code-unit order of their paths.
    UpdateList updateList() const { return m_updateList; }
    // The manifest message, empty when it has none.
    QString message() const { return m_message; }

private:
    QString m_manifestUrl;
    QString m_installDir;
    UpdateList m_updateList;
    QString m_message;
};
