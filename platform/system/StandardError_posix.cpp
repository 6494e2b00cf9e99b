#include "platform/system/StandardError.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace os {

void ignoreBrokenPipes()
{
    ::signal(SIGPIPE, SIG_IGN);
}

// A pipe that polls writable has room for PIPE_BUF bytes, which it takes whole: each piece is
// asked for first, so none can block.
void writeStandardError(const char *data, std::size_t size)
{
    while (size > 0) {
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        if (::poll(&ready, 1, 0) != 1 || (ready.revents & POLLOUT) == 0 ||
            (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return;
        const std::size_t piece = size < PIPE_BUF ? size : PIPE_BUF;
        const ssize_t written = ::write(STDERR_FILENO, data, piece);
        if (written <= 0)
            return;
        data += written;
        size -= std::size_t(written);
    }
}

} // namespace os
