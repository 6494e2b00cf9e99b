#include "platform/FileReplace.h"

#include <QFile>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

bool replaceFile(const QString &source, const QString &target)
{
    return std::rename(QFile::encodeName(source).constData(),
                       QFile::encodeName(target).constData()) == 0;
}

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool flushPath(const QString &path, int flags)
{
    const Descriptor fd(::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

} // namespace

bool keepAside(const QString &target, const QString &backup)
{
    // A second name costs nothing and its bytes are on the device already; a file system without
    // hard links, or protected_hardlinks for a file of another owner, gets a copy.
    if (::link(QFile::encodeName(target).constData(), QFile::encodeName(backup).constData()) == 0)
        return true;
    if (!QFile::copy(target, backup))
        return false;
    if (flushPath(backup, O_RDONLY))
        return true;
    QFile::remove(backup);
    return false;
}

bool flushDirectory(const QString &dirPath)
{
    return flushPath(dirPath, O_RDONLY | O_DIRECTORY);
}

bool flushToDisk(QFile &file)
{
    return file.flush() && ::fdatasync(file.handle()) == 0;
}

void startWriteback(QFile &file, qint64 offset, qint64 length)
{
#ifdef __linux__
    ::sync_file_range(file.handle(), offset, length, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}
