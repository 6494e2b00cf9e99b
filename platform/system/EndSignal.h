#pragma once

// Free of Qt, for a process without an event loop that waits for others.

#include <atomic>

namespace os {

// While it lives, a request of the system's that the process end (SIGTERM or SIGHUP, as a logout
// or `kill` sends them; on Windows the end of the session, WM_ENDSESSION, to a hidden window of its
// own on a thread of its own) sets ended instead of ending the process, so that it can stop at a
// point of its own choosing; then calls also(context), which runs in the signal handler (on that
// thread) and may do only what is safe there (a write to a descriptor). One at a time.
class EndSignal {
public:
    explicit EndSignal(std::atomic<bool> &ended, void (*also)(void *) = nullptr,
                       void *context = nullptr);
    ~EndSignal(); // the system's own handling again
    EndSignal(const EndSignal &) = delete;
    EndSignal &operator=(const EndSignal &) = delete;
};

} // namespace os
