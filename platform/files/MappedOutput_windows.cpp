#include "platform/files/MappedOutput.h"

#include <windows.h>

os::Status MappedOutput::map(std::int64_t length)
{
    const HANDLE mapping = CreateFileMappingW(m_file.native(), nullptr, PAGE_READWRITE,
                                              DWORD(std::uint64_t(length) >> 32),
                                              DWORD(std::uint64_t(length) & 0xFFFFFFFFu), nullptr);
    if (!mapping)
        return os::Status::lastFailure();
    void *view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, SIZE_T(length));
    if (!view) {
        const os::Status failed = os::Status::lastFailure();
        CloseHandle(mapping);
        return failed;
    }
    m_mapping = mapping;
    m_view = static_cast<char *>(view);
    return os::Status::ok();
}

// The view goes before the file is moved into place: Windows cannot replace a mapped file.
void MappedOutput::unmap()
{
    if (m_view)
        UnmapViewOfFile(m_view);
    if (m_mapping)
        CloseHandle(m_mapping);
    m_view = nullptr;
    m_mapping = nullptr;
}

// Writing back a view's pages costs Windows nothing of the kind: the view stays until the flush.
void MappedOutput::finishWriting() {}

// A view's dirty pages reach the file only through FlushViewOfFile; FlushFileBuffers after it
// then writes them through to the device.
os::Status MappedOutput::flushView()
{
    return FlushViewOfFile(m_view, SIZE_T(m_length)) ? os::Status::ok() : os::Status::lastFailure();
}
