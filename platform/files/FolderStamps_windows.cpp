#include "platform/files/FolderStamps.h"

namespace os {

FolderStamps::~FolderStamps() = default;

// Each name is joined to its folder and asked by its path, as a file was asked before.
std::optional<FileStamp> FolderStamps::stamp(const NativeString &folder, const NativeString &name)
{
    const bool separated = !folder.empty() && (folder.back() == L'\\' || folder.back() == L'/');
    return fileStamp(separated ? folder + name : folder + L'\\' + name);
}

std::optional<FileStamp> FolderStamps::folderStamp(const NativeString &)
{
    return std::nullopt;
}

} // namespace os
