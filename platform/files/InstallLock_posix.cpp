#include "platform/files/InstallLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace os {

InstallLock::InstallLock(const NativeString &installDir, const NativeString &)
{
    m_fd = ::open(installDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    m_held = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
}

// A description of its own, so the lock is this object's, whatever else holds the folder open.
InstallLock::InstallLock(const InstallFolder &top, const NativeString &)
{
    m_fd = top.isOpen() ? ::openat(top.m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    m_held = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
}

InstallLock::~InstallLock()
{
    if (m_fd >= 0)
        ::close(m_fd); // releases the lock
}

} // namespace os
