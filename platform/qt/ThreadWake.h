#pragma once

#include <functional>
#include <memory>

class QObject;

namespace qtos {

// Wakes the event loop of the thread that made it, from any other thread, through a handle of the
// system's that the loop watches (an eventfd; on Windows an event). A worker's news is then taken
// the moment it is queued rather than at the next tick of a timer. Qt's own calls across threads
// hand their work over through counts of holders that the race detector cannot see; a write to a
// handle it can.
class ThreadWake {
public:
    // woken runs on the maker's thread, in its event loop, once soon after one or more wake()s.
    explicit ThreadWake(std::function<void()> woken);
    ~ThreadWake();
    ThreadWake(const ThreadWake &) = delete;
    ThreadWake &operator=(const ThreadWake &) = delete;

    // From any thread. Without a handle (the system gave none) it does nothing: the caller's own
    // timer still takes the news, later.
    void wake();

private:
    std::function<void()> m_woken;
#ifdef _WIN32
    void *m_event = nullptr;
#else
    int m_fd = -1;
#endif
    std::unique_ptr<QObject> m_notifier;
};

} // namespace qtos
