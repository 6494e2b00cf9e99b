#include "platform/system/EndSignal.h"

#include <csignal>

namespace os {
namespace {

std::atomic<bool> *volatile ended = nullptr;

void onEnd(int)
{
    if (std::atomic<bool> *flag = ended)
        flag->store(true);
}

constexpr int endSignals[] = {SIGTERM, SIGHUP};

void handle(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (const int signal : endSignals)
        ::sigaction(signal, &action, nullptr);
}

} // namespace

EndSignal::EndSignal(std::atomic<bool> &flag)
{
    static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
    ended = &flag;
    handle(onEnd);
}

EndSignal::~EndSignal()
{
    handle(SIG_DFL);
    ended = nullptr;
}

} // namespace os
