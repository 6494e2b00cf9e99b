#include "platform/qt/ThreadWake.h"

#ifdef _WIN32
#include <QWinEventNotifier>

#include <windows.h>
#else
#include <QSocketNotifier>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#endif

namespace qtos {

#ifdef _WIN32

ThreadWake::ThreadWake(std::function<void()> woken) : m_woken(std::move(woken))
{
    // Reset by the wait that sees it: one activation for any number of wakes before it.
    m_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_event)
        return;
    auto *notifier = new QWinEventNotifier(m_event);
    QObject::connect(notifier, &QWinEventNotifier::activated, [this] { m_woken(); });
    m_notifier.reset(notifier);
}

ThreadWake::~ThreadWake()
{
    m_notifier.reset();
    if (m_event)
        CloseHandle(m_event);
}

void ThreadWake::wake()
{
    if (m_event)
        SetEvent(m_event);
}

#else

ThreadWake::ThreadWake(std::function<void()> woken) : m_woken(std::move(woken))
{
    m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_fd < 0)
        return;
    auto *notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, [this] {
        // Emptied first: the count of wakes so far, however many, is one activation.
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t drained = ::read(m_fd, &count, sizeof count);
        m_woken();
    });
    m_notifier.reset(notifier);
}

ThreadWake::~ThreadWake()
{
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

void ThreadWake::wake()
{
    if (m_fd < 0)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_fd, &one, sizeof one);
}

#endif

} // namespace qtos
