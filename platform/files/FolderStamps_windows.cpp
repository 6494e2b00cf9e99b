#include "platform/files/FolderStamps.h"

namespace os {

FolderStamps::~FolderStamps() = default;

// Each name is joined to its folder and asked by its path, as a file was asked before.
bool FolderStamps::stamp(const NativeString &folder, const NativeString &name, FileStamp &out)
{
    const bool separated = !folder.empty() && (folder.back() == L'\\' || folder.back() == L'/');
    return fileStamp(separated ? folder + name : folder + L'\\' + name, out);
}

bool FolderStamps::folderStamp(const NativeString &, FileStamp &)
{
    return false;
}

} // namespace os
