#include "platform/FolderNames.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace os {
namespace {

struct DirCloser {
    void operator()(DIR *dir) const { ::closedir(dir); }
};

} // namespace

Status folderNames(const NativeString &path, std::vector<NativeString> &out)
{
    out.clear();
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
    if (!dir)
        return Status::lastFailure();
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir.get());
        if (!entry)
            return errno == 0 ? Status() : Status::lastFailure();
        const NativeString name = entry->d_name;
        if (name != "." && name != "..")
            out.push_back(name);
    }
}

} // namespace os
