#pragma once

#include "platform/files/FileStamp.h"
#include "platform/files/FolderStamps.h"
#include "update/manifest/InstallPath.h"

#include <QString>

#include <optional>

// What stands at manifest paths of one installation, asked in path order: a plain path is asked by
// its name in its folder, held while the paths after it share it (a folder that is not there
// answers for every path below it at once); any other path by its full local path. Never follows
// the entry itself. One object serves one thread.
class EntryStamps {
public:
    explicit EntryStamps(const QString &installDir);

    // The stamp of the entry the manifest path names; none when nothing there can be examined.
    std::optional<os::FileStamp> stamp(const QString &manifestPath);
    // The stamp of the manifest folder ("" for the installation's own) that holds plain paths, as
    // stamp() asks their entries (os::FolderStamps::folderStamp); none when it cannot be held.
    std::optional<os::FileStamp> folderStamp(const QString &folder);

private:
    void holdFolder(QStringView folder);

    QString m_installDir;
    InstallRoot m_root;
    os::FolderStamps m_stamps;
    QString m_folder; // the manifest folder m_stamps holds, "" for the installation's own
    os::NativeString m_folderPath, m_name;
};
