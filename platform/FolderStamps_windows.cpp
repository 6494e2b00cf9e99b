#include "platform/FolderStamps.h"

namespace os {

FolderStamps::~FolderStamps() = default;

// The system walks a path from a handle no faster than from its text: each name is joined.
bool FolderStamps::stamp(const NativeString &folder, const NativeString &name, FileStamp &out)
{
    return fileStamp(folder + L'\\' + name, out);
}

} // namespace os
