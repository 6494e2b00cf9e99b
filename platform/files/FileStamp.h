#pragma once

// What the file system says about a file without reading it, free of Qt so that the Windows
// build of this primitive compiles and runs on its own. Two stamps that are equal in every field
// mean the file was not written, replaced or renamed over in between (change time moves with
// every write and every metadata change, the identity with every new file).

#include "platform/base/NativeString.h"

#include <cstdint>
#include <optional>

namespace os {

struct FileStamp {
    bool regular = false; // a plain file, not a link, directory or device
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;  // POSIX st_mtim; Windows LastWriteTime, both as ns since 1970
    std::int64_t changedNs = 0;   // POSIX st_ctim; Windows ChangeTime
    std::uint64_t fileId = 0;     // POSIX st_ino; Windows FILE_ID_INFO's id (its low 64 bits
    std::uint64_t fileIdHigh = 0; //   and high 64 bits; 0 on POSIX)
    std::uint64_t device = 0;     // POSIX st_dev; Windows the volume serial number
};

inline bool operator==(const FileStamp &a, const FileStamp &b)
{
    return a.regular == b.regular && a.size == b.size && a.modifiedNs == b.modifiedNs &&
           a.changedNs == b.changedNs && a.fileId == b.fileId && a.fileIdHigh == b.fileIdHigh &&
           a.device == b.device;
}

// The stamp of the entry at path, not following a link (or on Windows a reparse point); none
// when it cannot be examined (missing, no access). Never opens a FIFO or device for reading, so it
// never blocks.
std::optional<FileStamp> fileStamp(const NativeString &path);

// The current time of the clock that stamps files, as ns since 1970.
std::int64_t currentTimeNs();

} // namespace os
