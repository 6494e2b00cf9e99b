// Copies of this program run under the names the process tests need; it waits to be ended. With
// UPDATER_PROBE_STARTED naming a file, each copy adds a line to it as it starts, so a script sees
// that a program was started again without looking for it by name among the machine's processes.
// With UPDATER_PROBE_LOAD naming a DLL, it keeps that DLL loaded (mapped) while it runs. With
// UPDATER_PROBE_ERROR set, it writes that text to its standard error first, when it has one.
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
    char text[256];
    const DWORD said = GetEnvironmentVariableA("UPDATER_PROBE_ERROR", text, sizeof text);
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (said > 0 && said < sizeof text && error != nullptr && error != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(error, text, said, &written, nullptr);
    }
    wchar_t library[MAX_PATH];
    const DWORD named = GetEnvironmentVariableW(L"UPDATER_PROBE_LOAD", library, MAX_PATH);
    if (named > 0 && named < MAX_PATH && !LoadLibraryW(library))
        return 3;
    Sleep(60000);
    return 7;
}
