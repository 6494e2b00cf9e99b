#pragma once

// Moving installed files, free of Qt so that the Windows build of this primitive compiles and
// runs on its own. One implementation file per system.

#include "platform/base/NativeString.h"

namespace os {

// Moves source over target in one step, replacing an existing target file (target never goes
// missing in between); false when the move failed (a directory at target, another file system).
// On Windows a read-only target is made writable for the move and the new file made read-only in
// turn, a file in use (access denied, sharing violation) is retried for about a second, and long
// paths take the \\?\ form.
bool replaceFile(const NativeString &source, const NativeString &target);

// Renames target to backup, which must not exist; on Windows this works while target runs as a
// program or is mapped, where replacing or deleting it does not. Retried like replaceFile.
bool renameAside(const NativeString &target, const NativeString &backup);

// Writes a directory's entries (the names its renames and removals changed) through to the
// device; false when the device reports an error.
bool flushDirectory(const NativeString &dirPath);

} // namespace os
