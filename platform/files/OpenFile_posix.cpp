#include "platform/files/OpenFile.h"

#include "platform/files/StatStamp_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace os {

OpenFile::OpenFile(OpenFile &&other) noexcept : m_native(std::exchange(other.m_native, -1)) {}

OpenFile &OpenFile::operator=(OpenFile &&other) noexcept
{
    if (this != &other) {
        close();
        m_native = std::exchange(other.m_native, -1);
    }
    return *this;
}

bool OpenFile::isOpen() const
{
    return m_native >= 0;
}

void OpenFile::close()
{
    if (m_native >= 0)
        ::close(m_native);
    m_native = -1;
}

Status OpenFile::writeAt(std::uint64_t offset, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::pwrite(m_native, data, size, off_t(offset));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return Status::lastFailure();
        }
        if (written == 0)
            return Status::failed(EIO);
        data += written;
        size -= size_t(written);
        offset += std::uint64_t(written);
    }
    return Status::ok();
}

Status OpenFile::readAt(std::uint64_t offset, char *data, std::size_t size, std::size_t &got) const
{
    got = 0;
    for (;;) {
        const ssize_t read = ::pread(m_native, data, size, off_t(offset));
        if (read >= 0) {
            got = size_t(read);
            return Status::ok();
        }
        if (errno != EINTR)
            return Status::lastFailure();
    }
}

Status OpenFile::truncate(std::uint64_t length)
{
    while (::ftruncate(m_native, off_t(length)) != 0) {
        if (errno != EINTR)
            return Status::lastFailure();
    }
    return Status::ok();
}

Status OpenFile::reserve(std::uint64_t length)
{
    if (length == 0)
        return Status::ok();
    // Returns its error rather than setting errno.
    const int error = ::posix_fallocate(m_native, 0, off_t(length));
    return error == 0 ? Status::ok() : Status::failed(error);
}

Status OpenFile::flush()
{
    return ::fdatasync(m_native) == 0 ? Status::ok() : Status::lastFailure();
}

void OpenFile::startWriteback(std::uint64_t offset, std::uint64_t length)
{
#ifdef __linux__
    ::sync_file_range(m_native, off_t(offset), off_t(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
}

Status OpenFile::stamp(FileStamp &out) const
{
    struct stat st {};
    if (::fstat(m_native, &st) != 0)
        return Status::lastFailure();
    out = stampFromStat(st);
    return Status::ok();
}

int OpenFile::mode() const
{
    struct stat st {};
    return ::fstat(m_native, &st) == 0 ? int(st.st_mode & 07777) : -1;
}

Status OpenFile::setMode(int mode)
{
    return ::fchmod(m_native, mode_t(mode)) == 0 ? Status::ok() : Status::lastFailure();
}

// O_NONBLOCK makes the open of a FIFO return at once, and does nothing to a regular file's reads.
Status openToRead(const NativeString &path, bool followLink, OpenFile &out)
{
    out.close();
    int fd;
    do {
        fd = ::open(path.c_str(),
                    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return Status::lastFailure();
    out = OpenFile(fd);
    return Status::ok();
}

bool beginsAsProgram(const OpenFile &file)
{
    char head[4] = {};
    std::size_t got = 0;
    if (!file.readAt(0, head, sizeof head, got))
        return false;
    return (got == 4 && std::memcmp(head,
                                    "\x7f"
                                    "ELF",
                                    4) == 0) ||
           (got >= 2 && head[0] == '#' && head[1] == '!');
}

} // namespace os

namespace os {

int plainCreateMode()
{
    // Read where Linux shows it, since setting the mask to read it back races with other threads'
    // creates.
    if (FILE *status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status))
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(status);
        if (found)
            return int(0666 & ~mask);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return int(0666 & ~mask);
}

} // namespace os
