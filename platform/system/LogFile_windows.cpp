#include "platform/system/LogFile.h"

#include <windows.h>

namespace os {

LogFile::~LogFile()
{
    if (m_handle)
        CloseHandle(m_handle);
}

bool LogFile::isOpen() const
{
    return m_handle != nullptr;
}

bool LogFile::open(const NativeString &path, const NativeString &backup, std::uint64_t limit)
{
    m_path = path;
    m_backup = backup;
    m_limit = limit;
    return openFile();
}

bool LogFile::openFile()
{
    if (m_handle)
        CloseHandle(m_handle);
    m_handle = nullptr;
    // Appending only: each write goes to the end, whatever the other writers wrote meanwhile.
    // Shared for deletion, so another writer can rename it aside while it is open here.
    const HANDLE file =
        CreateFileW(m_path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    // Only a plain file with no other name is the log.
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        info.nNumberOfLinks != 1) {
        CloseHandle(file);
        return false;
    }
    m_handle = file;
    LARGE_INTEGER size{};
    m_size = GetFileSizeEx(file, &size) ? std::uint64_t(size.QuadPart) : 0;
    return true;
}

int LogFile::rotateIfFull()
{
    if (!m_handle || m_size <= m_limit)
        return 0;
    OVERLAPPED whole{};
    if (!LockFileEx(m_handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole))
        return 0;
    BY_HANDLE_FILE_INFORMATION open{};
    LARGE_INTEGER size{};
    bool same = false;
    if (GetFileInformationByHandle(m_handle, &open) && GetFileSizeEx(m_handle, &size)) {
        const HANDLE named =
            CreateFileW(m_path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        if (named != INVALID_HANDLE_VALUE) {
            same = GetFileInformationByHandle(named, &info) &&
                   info.dwVolumeSerialNumber == open.dwVolumeSerialNumber &&
                   info.nFileIndexHigh == open.nFileIndexHigh &&
                   info.nFileIndexLow == open.nFileIndexLow;
            CloseHandle(named);
        }
    }
    int failed = 0;
    if (same && std::uint64_t(size.QuadPart) > m_limit &&
        !MoveFileExW(m_path.c_str(), m_backup.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        failed = int(GetLastError());
        // Every later line would try again and the log would grow without bound. The handle
        // that appends may not cut; one opened for it must name the same file.
        const HANDLE cut = CreateFileW(
            m_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        FILE_END_OF_FILE_INFO end{};
        if (cut == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(cut, &info) ||
            info.nFileIndexHigh != open.nFileIndexHigh ||
            info.nFileIndexLow != open.nFileIndexLow ||
            !SetFileInformationByHandle(cut, FileEndOfFileInfo, &end, sizeof end))
            failed = 0;
        if (cut != INVALID_HANDLE_VALUE)
            CloseHandle(cut);
    }
    UnlockFileEx(m_handle, 0, 1, 0, &whole);
    openFile();
    return failed;
}

void LogFile::append(const char *data, std::size_t size)
{
    if (!m_handle)
        return;
    rotateIfFull();
    DWORD written = 0;
    if (m_handle && WriteFile(m_handle, data, DWORD(size), &written, nullptr))
        m_size += written;
}

} // namespace os
