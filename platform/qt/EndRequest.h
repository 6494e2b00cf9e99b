#pragma once

#include "platform/qt/ThreadWake.h"
#include "platform/system/EndSignal.h"

#include <atomic>
#include <functional>

namespace qtos {

// While it lives, a request of the system's that the process end (SIGTERM or SIGHUP, as a logout
// or `kill` sends them) is no longer the end of the process: it runs requested on the maker's
// thread, in its event loop, which may then end the run as it sees fit (what arrived kept, no
// program started). One at a time. On Windows the end of the session, which Qt only tells as
// QGuiApplication::commitDataRequest, comes the same way.
class EndRequest {
public:
    explicit EndRequest(std::function<void()> requested);
    EndRequest(const EndRequest &) = delete;
    EndRequest &operator=(const EndRequest &) = delete;

private:
    ThreadWake m_wake;
    std::atomic<bool> m_ended{false};
    os::EndSignal m_signal; // after the wake it writes to, so it goes first
};

} // namespace qtos
