#include "platform/files/OpenFile.h"

#include <windows.h>

#include <cstring>
#include <utility>

namespace os {
namespace {

constexpr std::int64_t epochDifference100ns = 116444736000000000LL;

std::int64_t toUnixNs(std::int64_t ticks100ns)
{
    return (ticks100ns - epochDifference100ns) * 100;
}

OVERLAPPED at(std::uint64_t offset)
{
    OVERLAPPED position{};
    position.Offset = DWORD(offset & 0xFFFFFFFFu);
    position.OffsetHigh = DWORD(offset >> 32);
    return position;
}

} // namespace

OpenFile::OpenFile(OpenFile &&other) noexcept : m_native(std::exchange(other.m_native, nullptr)) {}

OpenFile &OpenFile::operator=(OpenFile &&other) noexcept
{
    if (this != &other) {
        close();
        m_native = std::exchange(other.m_native, nullptr);
    }
    return *this;
}

bool OpenFile::isOpen() const
{
    return m_native != nullptr && m_native != INVALID_HANDLE_VALUE;
}

void OpenFile::close()
{
    if (isOpen())
        CloseHandle(m_native);
    m_native = nullptr;
}

Status OpenFile::writeAt(std::uint64_t offset, const char *data, std::size_t size)
{
    while (size > 0) {
        const DWORD chunk = DWORD(size > 0x40000000u ? 0x40000000u : size);
        OVERLAPPED position = at(offset);
        DWORD written = 0;
        if (!WriteFile(m_native, data, chunk, &written, &position))
            return Status::lastFailure();
        if (written == 0)
            return Status::failed(ERROR_WRITE_FAULT);
        data += written;
        size -= written;
        offset += written;
    }
    return Status::ok();
}

Status OpenFile::readAt(std::uint64_t offset, char *data, std::size_t size, std::size_t &got) const
{
    got = 0;
    OVERLAPPED position = at(offset);
    DWORD read = 0;
    const DWORD chunk = DWORD(size > 0x40000000u ? 0x40000000u : size);
    if (!ReadFile(m_native, data, chunk, &read, &position)) {
        const DWORD error = GetLastError();
        return error == ERROR_HANDLE_EOF ? Status::ok() : Status::failed(int(error));
    }
    got = read;
    return Status::ok();
}

Status OpenFile::truncate(std::uint64_t length)
{
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = LONGLONG(length);
    return SetFileInformationByHandle(m_native, FileEndOfFileInfo, &end, sizeof end)
               ? Status::ok()
               : Status::lastFailure();
}

// Setting the end of a file allocates its clusters on NTFS: writes through a view that follow
// cannot run out of space.
Status OpenFile::reserve(std::uint64_t length)
{
    return truncate(length);
}

Status OpenFile::flush()
{
    return FlushFileBuffers(m_native) ? Status::ok() : Status::lastFailure();
}

void OpenFile::startWriteback(std::uint64_t, std::uint64_t)
{
    // Windows writes back on its own schedule; FlushFileBuffers does the rest.
}

Status OpenFile::stamp(FileStamp &out) const
{
    FILE_BASIC_INFO basic{};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandleEx(m_native, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandle(m_native, &info))
        return Status::lastFailure();
    out.regular =
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        GetFileType(m_native) == FILE_TYPE_DISK;
    out.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.modifiedNs = toUnixNs(basic.LastWriteTime.QuadPart);
    out.changedNs = toUnixNs(basic.ChangeTime.QuadPart);
    FILE_ID_INFO id{};
    if (GetFileInformationByHandleEx(m_native, FileIdInfo, &id, sizeof id)) {
        std::memcpy(&out.fileId, id.FileId.Identifier, 8);
        std::memcpy(&out.fileIdHigh, id.FileId.Identifier + 8, 8);
        out.device = id.VolumeSerialNumber;
    } else {
        out.fileId = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        out.fileIdHigh = 0;
        out.device = info.dwVolumeSerialNumber;
    }
    return Status::ok();
}

int OpenFile::mode() const
{
    return -1;
}

Status OpenFile::setMode(int)
{
    return Status::ok();
}

Status openToRead(const NativeString &path, bool followLink, OpenFile &out)
{
    out.close();
    const HANDLE raw = CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
        nullptr);
    if (raw == INVALID_HANDLE_VALUE)
        return Status::lastFailure();
    out = OpenFile(raw);
    return Status::ok();
}

bool beginsAsProgram(const OpenFile &)
{
    return false; // Windows runs programs by their name, not by permission bits
}

} // namespace os

namespace os {

int plainCreateMode()
{
    return -1;
}

} // namespace os
