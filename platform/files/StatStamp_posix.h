#pragma once

#include "platform/files/FileStamp.h"

#include <sys/stat.h>

namespace os {

// A stamp as stat, lstat or fstat fill it.
inline FileStamp stampFromStat(const struct stat &st)
{
    FileStamp out;
    out.regular = S_ISREG(st.st_mode);
    out.size = std::uint64_t(st.st_size);
    out.modifiedNs = std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.changedNs = std::int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    out.fileId = std::uint64_t(st.st_ino);
    out.fileIdHigh = 0;
    out.device = std::uint64_t(st.st_dev);
    return out;
}

} // namespace os
