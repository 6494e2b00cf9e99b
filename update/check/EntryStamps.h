#pragma once

#include "platform/FileStamp.h"
#include "platform/FolderStamps.h"
#include "update/manifest/InstallPath.h"

#include <QString>

// What stands at manifest paths of one installation, asked in path order: a plain path is asked by
// its name in its folder, held while the paths after it share it (a folder that is not there
// answers for every path below it at once); any other path by its full local path. Never follows
// the entry itself. One object serves one thread.
class EntryStamps {
public:
    explicit EntryStamps(const QString &installDir);

    // Fills out for the entry the manifest path names; false when nothing there can be examined.
    bool stamp(const QString &manifestPath, os::FileStamp &out);
    // Fills out for the folder that holds the plain manifest path, as stamp() asks its entries
    // (os::FolderStamps::folderStamp); false for any other path, or when it cannot be held.
    bool folderStamp(const QString &manifestPath, os::FileStamp &out);

private:
    // Holds the plain manifest path's folder; returns where its name starts in it.
    int holdFolderOf(const QString &manifestPath);

    QString m_installDir;
    InstallRoot m_root;
    os::FolderStamps m_stamps;
    QString m_folder; // the manifest folder m_stamps holds, "" for the installation's own
    os::NativeString m_folderPath, m_name;
};
