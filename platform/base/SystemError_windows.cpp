/*
 * Puts Win32 error codes to the same questions as errno gets on POSIX. A code from lastError() can
 * be sorted by the predicates or worded by errorText, which asks the system for its message and
 * falls back to the bare number.
 */
#include "platform/base/SystemError.h"

#include <windows.h>

namespace os {

int lastError()
{
    // The thread's last error is overwritten by later calls, so this must be asked straight after
    // the failure.
    return int(GetLastError());
}

bool isNameTaken(int code)
{
    return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

bool isNotFound(int code)
{
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

bool isFolderNotEmpty(int code)
{
    return code == ERROR_DIR_NOT_EMPTY;
}

bool isNotAFolder(int code)
{
    return code == ERROR_DIRECTORY;
}

int notARegularFile()
{
    return ERROR_BAD_FILE_TYPE;
}

int fileTooLarge()
{
    return ERROR_FILE_TOO_LARGE;
}

int notTheSameFile()
{
    return ERROR_FILE_INVALID;
}

std::string errorText(int code)
{
    if (code < 0)
        return "unknown error";
    wchar_t *buffer = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
    // buffer, hence the cast of &buffer; LocalFree below gives it back.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, DWORD(code), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
        reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::string text;
    if (length > 0 && buffer) {
        std::wstring wide(buffer, length);
        // The system's texts end with a full stop and a line break; the lines are built around
        // them.
        while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' ||
                                 wide.back() == L' ' || wide.back() == L'.'))
            wide.pop_back();
        // The first call only measures. The explicit length leaves out a terminator, so text gets
        // exactly size bytes.
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0,
                                             nullptr, nullptr);
        text.resize(size_t(size));
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), text.data(), size, nullptr,
                            nullptr);
    }
    if (buffer)
        LocalFree(buffer);
    return text.empty() ? "error " + std::to_string(code) : text;
}

} // namespace os
