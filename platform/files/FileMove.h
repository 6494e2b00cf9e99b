#pragma once

// Moving installed files, free of Qt so that the Windows build of this primitive compiles and
// runs on its own. One implementation file per system.

#include "platform/base/NativeString.h"
#include "platform/base/SystemError.h"

namespace os {

// Moves source over target in one step, replacing an existing target file (target never goes
// missing in between); fails with the system's error (a directory at target, another file
// system).
// On Windows a read-only target is made writable for the move and the new file made read-only in
// turn, a file in use (access denied, sharing violation) is retried for about a second, and long
// paths take the \\?\ form.
Status replaceFile(const NativeString &source, const NativeString &target);

// Renames target to backup, which must not exist; on Windows this works while target runs as a
// program or is mapped, where replacing or deleting it does not. Retried like replaceFile.
Status renameAside(const NativeString &target, const NativeString &backup);

// Writes a directory's entries (the names its renames and removals changed) through to the
// device; fails when it cannot be opened or the device reports an error.
Status flushDirectory(const NativeString &dirPath);

} // namespace os
