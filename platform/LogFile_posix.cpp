#include "platform/LogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace os {

LogFile::~LogFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool LogFile::isOpen() const
{
    return m_fd >= 0;
}

bool LogFile::open(const NativeString &path, const NativeString &backup, std::uint64_t limit)
{
    m_path = path;
    m_backup = backup;
    m_limit = limit;
    if (!openFile())
        return false;
    rotateIfFull();
    return isOpen();
}

bool LogFile::openFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {};
    m_size = m_fd >= 0 && ::fstat(m_fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
    return m_fd >= 0;
}

void LogFile::rotateIfFull()
{
    if (m_fd < 0 || m_size <= m_limit)
        return;
    // Never waited for: another writer holds the lock for a rename at most, and a log that is
    // rotated a little late does no harm.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0)
        return;
    struct stat open {
    }, named{};
    const bool same = ::fstat(m_fd, &open) == 0 && ::lstat(m_path.c_str(), &named) == 0 &&
                      open.st_dev == named.st_dev && open.st_ino == named.st_ino;
    // Another writer may have rotated it already: then the name holds a new file to go on with.
    if (same && std::uint64_t(open.st_size) > m_limit)
        std::rename(m_path.c_str(), m_backup.c_str());
    ::flock(m_fd, LOCK_UN);
    openFile();
}

void LogFile::append(const char *data, std::size_t size)
{
    if (m_fd < 0)
        return;
    rotateIfFull();
    if (m_fd >= 0 && ::write(m_fd, data, size) > 0)
        m_size += size;
}

} // namespace os
