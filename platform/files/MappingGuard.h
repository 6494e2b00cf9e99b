#pragma once

// A fault in a file's mapping, turned into a failure of the code that touched it. A mapped file
// that another program cuts short (the same user, or root) leaves pages with nothing behind them,
// and touching one raises SIGBUS, which would end the process; under a guard it ends only the
// touch. Windows refuses to cut a file while a view of it exists, so there the touch just runs.
// Free of Qt, so that the Windows build of this layer compiles on its own.

#include <cstddef>

namespace os {

// Runs touch(context) on this thread. Returns false when touching [begin, begin + size) faulted
// and ended it early (then whatever touch had under way is abandoned, so it must be plain code
// that holds nothing needing a destructor: a C library's call); true when it ran to its end.
// A fault anywhere else goes to the handler there was before, as if there were no guard.
bool touchGuarded(const void *begin, std::size_t size, void (*touch)(void *context), void *context);

} // namespace os
