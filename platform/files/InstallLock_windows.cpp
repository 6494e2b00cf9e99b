/*
 * Takes the lock by opening a file with share mode 0: while that handle is open, another
 * CreateFileW on the name fails and its m_held is false.
 */
#include "platform/files/InstallLock.h"

#include <windows.h>

namespace os {

InstallLock::InstallLock(const NativeString &installDir, const NativeString &lockFileName)
{
    const std::wstring path = installDir + L"\\" + lockFileName;
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    m_held = handle != INVALID_HANDLE_VALUE;
    // Null stands for failure, so the destructor closes only a real handle.
    m_handle = m_held ? handle : nullptr;
}

InstallLock::InstallLock(const InstallFolder &top, const NativeString &lockFileName)
    : InstallLock(top.isOpen() ? top.m_path : NativeString(), lockFileName)
{}

InstallLock::~InstallLock()
{
    if (m_handle)
        CloseHandle(static_cast<HANDLE>(m_handle)); // deletes the file
}

} // namespace os
