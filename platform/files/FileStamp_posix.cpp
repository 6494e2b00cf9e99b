#include "platform/files/FileStamp.h"

#include "platform/files/StatStamp_posix.h"

#include <sys/stat.h>
#include <time.h>

namespace os {

std::optional<FileStamp> fileStamp(const NativeString &path)
{
    struct stat st {};
    // The entry itself: a link at a listed path is no file of the release, whatever it names.
    if (::lstat(path.c_str(), &st) != 0)
        return std::nullopt;
    return stampFromStat(st);
}

std::int64_t currentTimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace os
