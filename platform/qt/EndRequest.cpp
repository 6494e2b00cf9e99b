#include "platform/qt/EndRequest.h"

#ifndef _WIN32
#include <csignal>
#endif

namespace qtos {

#ifdef _WIN32

EndRequest::EndRequest(std::function<void()> requested) : m_wake(std::move(requested)) {}

EndRequest::~EndRequest() = default;

#else

namespace {

// What the handler may touch: a write to the wake's descriptor is safe in a signal handler.
ThreadWake *volatile current = nullptr;

void onEndSignal(int)
{
    if (ThreadWake *wake = current)
        wake->wake();
}

constexpr int endSignals[] = {SIGTERM, SIGHUP};

} // namespace

EndRequest::EndRequest(std::function<void()> requested) : m_wake(std::move(requested))
{
    current = &m_wake;
    struct sigaction action {};
    action.sa_handler = onEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : endSignals)
        ::sigaction(signal, &action, nullptr);
}

EndRequest::~EndRequest()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal : endSignals)
        ::sigaction(signal, &action, nullptr);
    current = nullptr;
}

#endif

} // namespace qtos
