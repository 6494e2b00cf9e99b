#include "platform/system/EndSignal.h"

#include <windows.h>

#include <mutex>
#include <thread>

namespace os {
namespace {

// The session's end reaches every top-level window, hidden ones too, but no window-less process
// (and no message-only window): a process that waits for others gets a window of its own for it.
// Made once and kept for the process's life: a thread's first window opens handles of the
// desktop's that stay, so a window per signal would leave some behind each time.
constexpr wchar_t windowClass[] = L"UpdaterEndOfSession";

std::mutex targetMutex;
std::atomic<bool> *ended = nullptr;
void (*also)(void *) = nullptr;
void *context = nullptr;

LRESULT CALLBACK onMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_QUERYENDSESSION:
        return TRUE; // nothing here holds the session up
    case WM_ENDSESSION:
        // Another program may have refused the end: only one that happens counts.
        if (wParam) {
            const std::lock_guard<std::mutex> lock(targetMutex);
            if (ended)
                ended->store(true);
            if (also)
                also(context);
        }
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

void listen(HANDLE ready)
{
    WNDCLASSW registered{};
    registered.lpfnWndProc = onMessage;
    registered.hInstance = GetModuleHandleW(nullptr);
    registered.lpszClassName = windowClass;
    RegisterClassW(&registered);
    const HWND window = CreateWindowExW(0, windowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                        registered.hInstance, nullptr);
    SetEvent(ready);
    if (!window)
        return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
}

// Before the first signal's constructor returns, so that an end from then on is heard.
void startListening()
{
    static std::once_flag started;
    std::call_once(started, [] {
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::thread(listen, ready).detach();
        WaitForSingleObject(ready, INFINITE);
        CloseHandle(ready);
    });
}

} // namespace

EndSignal::EndSignal(std::atomic<bool> &flag, void (*call)(void *), void *callContext)
{
    {
        const std::lock_guard<std::mutex> lock(targetMutex);
        ended = &flag;
        also = call;
        context = callContext;
    }
    startListening();
}

EndSignal::~EndSignal()
{
    const std::lock_guard<std::mutex> lock(targetMutex);
    ended = nullptr;
    also = nullptr;
    context = nullptr;
}

} // namespace os
