// Copies of this program run under the names the process tests need; it waits to be ended. With
// UPDATER_PROBE_STARTED naming a file, each copy adds a line to it as it starts, so a script sees
// that a program was started again without looking for it by name among the machine's processes.
#include <windows.h>

int wmain()
{
    wchar_t log[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"UPDATER_PROBE_STARTED", log, MAX_PATH);
    if (length > 0 && length < MAX_PATH) {
        const HANDLE file = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            char line[32];
            const int size = wsprintfA(line, "started %lu\r\n", GetCurrentProcessId());
            DWORD written = 0;
            WriteFile(file, line, static_cast<DWORD>(size), &written, nullptr);
            CloseHandle(file);
        }
    }
    Sleep(60000);
    return 7;
}
