/*
 * Routes SIGTERM and SIGHUP to one handler, which reaches the caller's flag and callback through
 * file-wide pointers because a plain signal handler is passed nothing but the signal's number. The
 * constructor fills the pointers and then installs the handler; the destructor goes the other way,
 * default handling first and pointers cleared after.
 */
#include "platform/system/EndSignal.h"

#include <csignal>

namespace os {
namespace {

// What the handler may touch, set before it is installed.
std::atomic<bool> *volatile ended = nullptr;
void (*volatile also)(void *) = nullptr;
void *volatile context = nullptr;

void onEnd(int)
{
    // Read once into a local, so the pointer tested is the pointer used.
    if (std::atomic<bool> *flag = ended)
        flag->store(true);
    if (void (*call)(void *) = also)
        call(context);
}

constexpr int endSignals[] = {SIGTERM, SIGHUP};

void handle(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // System calls that can be restarted go on after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : endSignals)
        ::sigaction(signal, &action, nullptr);
}

} // namespace

EndSignal::EndSignal(std::atomic<bool> &flag, void (*call)(void *), void *callContext)
{
    static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
    ended = &flag;
    also = call;
    context = callContext;
    handle(onEnd);
}

EndSignal::~EndSignal()
{
    handle(SIG_DFL);
    ended = nullptr;
    also = nullptr;
    context = nullptr;
}

} // namespace os
