#include "platform/files/FileMove.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace os {

bool replaceFile(const NativeString &source, const NativeString &target)
{
    return std::rename(source.c_str(), target.c_str()) == 0;
}

bool renameAside(const NativeString &target, const NativeString &backup)
{
    return std::rename(target.c_str(), backup.c_str()) == 0;
}

bool flushDirectory(const NativeString &dirPath)
{
    const int fd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
}

} // namespace os
