#include "platform/files/FileStamp.h"
#include "platform/files/OpenFile.h"

#include <windows.h>

namespace os {
namespace {

// FILETIME and LARGE_INTEGER times count 100 ns from 1601.
constexpr std::int64_t epochDifference100ns = 116444736000000000LL;

std::int64_t toUnixNs(std::int64_t ticks100ns)
{
    return (ticks100ns - epochDifference100ns) * 100;
}

} // namespace

std::optional<FileStamp> fileStamp(const NativeString &path)
{
    // No access rights: only the attributes are read, and a file held open by others still answers.
    // FILE_FLAG_BACKUP_SEMANTICS opens a directory too, so it can be told apart, and a link or
    // junction is opened itself, not what it names.
    const HANDLE raw = CreateFileW(
        path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (raw == INVALID_HANDLE_VALUE)
        return std::nullopt;
    const OpenFile file(raw);
    FileStamp stamp;
    if (!file.stamp(stamp))
        return std::nullopt;
    return stamp;
}

std::int64_t currentTimeNs()
{
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return toUnixNs((std::int64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

} // namespace os
