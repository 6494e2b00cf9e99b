#pragma once

#include "platform/base/NativeString.h"
#include "platform/files/FileStamp.h"

#include <optional>

namespace os {

// Stamps of the entries of one folder after another, as a check asks for a release's files in
// path order: each is asked by its name in its folder, whose path is walked once while its
// entries are asked for rather than once an entry. Every answer is fileStamp's for the folder and
// the name joined. One object serves one thread.
class FolderStamps {
public:
    FolderStamps() = default;
    ~FolderStamps();
    FolderStamps(const FolderStamps &) = delete;
    FolderStamps &operator=(const FolderStamps &) = delete;

    // The stamp of the entry name (one component, no separator) in folder (a full path); none
    // when it cannot be examined.
    std::optional<FileStamp> stamp(const NativeString &folder, const NativeString &name);
    // The stamp of folder itself, held as its entries are asked (a link on its way followed):
    // while it is the same, no entry was made in it, removed or renamed. None when it cannot be
    // held, and always on Windows, which asks each entry by its path.
    std::optional<FileStamp> folderStamp(const NativeString &folder);

private:
    void hold(const NativeString &folder);

    NativeString m_folder;
    bool m_asked = false;   // whether m_folder was opened, or tried
    int m_handle = -1;      // the folder held open, where the system can
    bool m_missing = false; // the folder is not there (POSIX), so nothing below it is
};

} // namespace os
