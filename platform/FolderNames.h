#pragma once

#include "platform/NativeString.h"
#include "platform/SystemError.h"

#include <vector>

namespace os {

// The names of every entry of the folder at path (following a link to it), "." and ".." left out,
// as the file system stores them: bytes on POSIX, whether or not they decode, UTF-16 on Windows.
Status folderNames(const NativeString &path, std::vector<NativeString> &out);

} // namespace os
