#include "platform/system/LogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    return openFile();
}

bool LogFile::openFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    // O_NONBLOCK: a FIFO at the name would otherwise hold the open until a reader came. What was
    // opened is the log only as a plain file of this user's with no other name, one another user
    // could not have planted or be reading.
    const int fd = ::open(
        m_path.c_str(),
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_nlink != 1) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_size = std::uint64_t(st.st_size);
    return true;
}

int LogFile::rotateIfFull()
{
    if (m_fd < 0 || m_size <= m_limit)
        return 0;
    // Never waited for: another writer holds the lock for a rename at most, and a log that is
    // rotated a little late does no harm.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0)
        return 0;
    struct stat open {
    }, named{};
    const bool same = ::fstat(m_fd, &open) == 0 && ::lstat(m_path.c_str(), &named) == 0 &&
                      open.st_dev == named.st_dev && open.st_ino == named.st_ino;
    int failed = 0;
    // Another writer may have rotated it already: then the name holds a new file to go on with.
    if (same && std::uint64_t(open.st_size) > m_limit &&
        std::rename(m_path.c_str(), m_backup.c_str()) != 0) {
        failed = errno == 0 ? EIO : errno;
        // Every later line would try again and the log would grow without bound.
        if (::ftruncate(m_fd, 0) != 0)
            failed = 0;
    }
    ::flock(m_fd, LOCK_UN);
    openFile();
    return failed;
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
