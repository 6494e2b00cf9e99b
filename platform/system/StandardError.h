#pragma once

// Lines for whoever reads the updater's standard error: a host that redirected it, or a person at
// a terminal. Free of Qt, so that the Windows build of this layer compiles on its own.

#include <cstddef>

namespace os {

// Makes a write to a pipe whose reader has gone fail instead of ending the process. Call first
// thing at start-up, before anything can write. Programs the updater starts get the default back.
void ignoreBrokenPipes();

// Writes the bytes to standard error at once or not at all: a reader that has gone, a pipe that
// its reader stopped emptying, or any failed write drops them. Never blocks and never retries,
// so the pass goes on whatever the reader does; the descriptor's own mode is left as it is (it
// may be shared with a terminal).
void writeStandardError(const char *data, std::size_t size);

} // namespace os
