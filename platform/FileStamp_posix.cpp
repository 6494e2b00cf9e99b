#include "platform/FileStamp.h"

#include <sys/stat.h>
#include <time.h>

namespace os {

bool fileStamp(const NativeString &path, FileStamp &out)
{
    struct stat st {};
    // The entry itself: a link at a listed path is no file of the release, whatever it names.
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    out.regular = S_ISREG(st.st_mode);
    out.size = std::uint64_t(st.st_size);
    out.modifiedNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.changedNs = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    out.fileId = std::uint64_t(st.st_ino);
    out.fileIdHigh = 0;
    out.device = std::uint64_t(st.st_dev);
    return true;
}

std::int64_t currentTimeNs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace os
