#include "platform/FileStamp.h"
#include "platform/UniqueHandle_windows.h"

#include <windows.h>

#include <cstring>
#include <memory>

namespace os {
namespace {

// FILETIME and LARGE_INTEGER times count 100 ns from 1601.
constexpr std::int64_t epochDifference100ns = 116444736000000000LL;

std::int64_t toUnixNs(std::int64_t ticks100ns)
{
    return (ticks100ns - epochDifference100ns) * 100;
}

} // namespace

bool fileStamp(const NativeString &path, FileStamp &out)
{
    // No access rights: only the attributes are read, and a file held open by others still answers.
    // FILE_FLAG_BACKUP_SEMANTICS opens a directory too, so it can be told apart, and a link or
    // junction is opened itself, not what it names.
    UniqueHandle file(CreateFileW(
        path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        file.release();
        return false;
    }
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic))
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info))
        return false;
    out.regular =
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        GetFileType(file.get()) == FILE_TYPE_DISK;
    out.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.modifiedNs = toUnixNs(basic.LastWriteTime.QuadPart);
    out.changedNs = toUnixNs(basic.ChangeTime.QuadPart);
    // The 128-bit id where the file system has one (ReFS needs it); else the 64-bit index.
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(file.get(), FileIdInfo, &id, sizeof id)) {
        std::memcpy(&out.fileId, id.FileId.Identifier, 8);
        std::memcpy(&out.fileIdHigh, id.FileId.Identifier + 8, 8);
        out.device = id.VolumeSerialNumber;
    } else {
        out.fileId = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        out.fileIdHigh = 0;
        out.device = info.dwVolumeSerialNumber;
    }
    return true;
}

std::int64_t currentTimeNs()
{
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return toUnixNs((std::int64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

} // namespace os
