#include "platform/base/UniqueHandle_windows.h"
#include "platform/files/FileMove.h"

#include <windows.h>

namespace os {
namespace {

// A file just released by a program that ended, or briefly held by a virus scanner or an
// indexer, is usually free again within a second.
constexpr int moveAttempts = 10;
constexpr DWORD retryPauseMs = 100;

// The \\?\ form lifts the MAX_PATH limit; it takes only absolute paths with backslashes.
std::wstring longPath(const std::wstring &path)
{
    if (path.size() < MAX_PATH - 12 || path.rfind(L"\\\\?\\", 0) == 0)
        return path;
    std::wstring full = path;
    const DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed > 0) {
        full.resize(needed);
        const DWORD written = GetFullPathNameW(path.c_str(), needed, full.data(), nullptr);
        full.resize(written);
    }
    if (full.rfind(L"\\\\", 0) == 0)
        return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

bool isFileInUse(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
}

Status moveWithRetries(const std::wstring &from, const std::wstring &to, DWORD flags)
{
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH))
            return Status::ok();
        const DWORD error = GetLastError();
        if (!isFileInUse(error) || attempt == moveAttempts)
            return Status::failed(int(error));
        Sleep(retryPauseMs);
    }
}

} // namespace

Status replaceFile(const NativeString &source, const NativeString &target)
{
    const std::wstring from = longPath(source), to = longPath(target);
    const DWORD attributes = GetFileAttributesW(to.c_str());
    const bool readOnly =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (readOnly)
        SetFileAttributesW(to.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    // The move's own error: the attributes put back below would overwrite the thread's last one.
    const Status moved = moveWithRetries(from, to, MOVEFILE_REPLACE_EXISTING);
    // Read-only again: the new file where the move went through, else the old one.
    if (readOnly)
        SetFileAttributesW(to.c_str(),
                           moved ? (GetFileAttributesW(to.c_str()) | FILE_ATTRIBUTE_READONLY)
                                 : attributes);
    return moved;
}

Status renameAside(const NativeString &target, const NativeString &backup)
{
    return moveWithRetries(longPath(target), longPath(backup), 0);
}

Status flushDirectory(const NativeString &dirPath)
{
    // A directory opens only with backup semantics, and flushes only when opened for writing.
    const HANDLE raw = CreateFileW(longPath(dirPath).c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (raw == INVALID_HANDLE_VALUE)
        return Status::lastFailure();
    const UniqueHandle dir(raw);
    return FlushFileBuffers(dir.get()) != 0 ? Status::ok() : Status::lastFailure();
}

} // namespace os
