/*
 * Maps the moves to rename(2), which replaces a target atomically even while it is in use, and
 * flushes a directory through a descriptor opened for that.
 */
#include "platform/files/FileMove.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace os {

Status replaceFile(const NativeString &source, const NativeString &target)
{
    return std::rename(source.c_str(), target.c_str()) == 0 ? Status::ok() : Status::lastFailure();
}

Status renameAside(const NativeString &target, const NativeString &backup)
{
    return replaceFile(target, backup);
}

Status flushDirectory(const NativeString &dirPath)
{
    const int fd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Status::lastFailure();
    // The result is taken before close, which may change errno.
    const Status flushed = ::fsync(fd) == 0 ? Status::ok() : Status::lastFailure();
    ::close(fd);
    return flushed;
}

} // namespace os
