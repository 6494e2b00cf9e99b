#include "platform/files/InstallFolder.h"

#include <algorithm>

namespace os {

os::Status InstallFolder::readFile(const NativeString &name, std::uint64_t maxBytes,
                                   std::string &out) const
{
    OpenFile file;
    if (const os::Status opened = openForReading(name, file); !opened)
        return opened;
    FileStamp stamp;
    if (const os::Status stamped = file.stamp(stamp); !stamped)
        return stamped;
    if (stamp.size > maxBytes)
        return os::Status::failed(fileTooLarge());
    out.assign(size_t(stamp.size), '\0');
    std::size_t held = 0;
    // Read to its end within the bound, whatever its stamp said: a file that grew meanwhile is
    // read whole or refused, never cut.
    for (;;) {
        if (held == out.size())
            out.resize(std::min<std::uint64_t>(maxBytes + 1, out.size() + 65536));
        std::size_t got = 0;
        if (const os::Status read = file.readAt(held, out.data() + held, out.size() - held, got);
            !read)
            return read;
        if (got == 0)
            break;
        held += got;
        if (held > maxBytes)
            return os::Status::failed(fileTooLarge());
    }
    out.resize(held);
    return os::Status::ok();
}

} // namespace os
