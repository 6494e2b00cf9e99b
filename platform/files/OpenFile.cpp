#include "platform/files/OpenFile.h"

namespace os {
namespace {

// What was opened is looked at before a byte of it is read: a pipe or device is let go at once.
Status openChecked(const NativeString &path, bool followLink, const FileStamp *expected,
                   OpenFile &out)
{
    OpenFile file;
    if (Status opened = openToRead(path, followLink, file); !opened)
        return opened;
    FileStamp stamp;
    if (Status stamped = file.stamp(stamp); !stamped)
        return stamped;
    if (!stamp.regular)
        return Status::failed(notARegularFile());
    if (expected && !(stamp == *expected))
        return Status::failed(notTheSameFile());
    out = std::move(file);
    return Status::ok();
}

} // namespace

Status openRegular(const NativeString &path, OpenFile &out)
{
    return openChecked(path, true, nullptr, out);
}

Status openStamped(const NativeString &path, const FileStamp &stamp, OpenFile &out)
{
    return openChecked(path, false, &stamp, out);
}

} // namespace os
