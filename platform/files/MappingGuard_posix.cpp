#include "platform/files/MappingGuard.h"

#include <csetjmp>
#include <csignal>
#include <mutex>

namespace os {
namespace {

struct Guard {
    sigjmp_buf jump;
    const char *begin;
    std::size_t size;
};

thread_local Guard *current = nullptr;
struct sigaction previous {};
std::once_flag installed;

void onBusError(int signal, siginfo_t *info, void *context)
{
    Guard *const guard = current;
    const char *const at = static_cast<const char *>(info->si_addr);
    if (guard && at >= guard->begin && at - guard->begin < std::ptrdiff_t(guard->size)) {
        current = nullptr;
        siglongjmp(guard->jump, 1);
    }
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // The fault comes again on return, and now ends the process as it would have.
    ::signal(SIGBUS, SIG_DFL);
}

void install()
{
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    // Not blocked while handled: the jump out leaves the thread's mask as it was.
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previous);
}

} // namespace

bool touchGuarded(const void *begin, std::size_t size, void (*touch)(void *context), void *context)
{
    std::call_once(installed, install);
    Guard guard;
    guard.begin = static_cast<const char *>(begin);
    guard.size = size;
    // No signal mask saved: the handler runs with SIGBUS unblocked, so the jump needs none.
    if (sigsetjmp(guard.jump, 0) != 0)
        return false;
    current = &guard;
    touch(context);
    current = nullptr;
    return true;
}

} // namespace os
