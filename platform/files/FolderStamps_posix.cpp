#include "platform/files/FolderStamps.h"

#include "platform/files/StatStamp_posix.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

FolderStamps::~FolderStamps()
{
    if (m_handle >= 0)
        ::close(m_handle);
}

void FolderStamps::hold(const NativeString &folder)
{
    if (m_asked && folder == m_folder)
        return;
    // Opened as the joined path would be walked: a link on the way is followed, only the entry
    // itself is not. Nothing is read through it, so no right to read the folder is asked.
    if (m_handle >= 0)
        ::close(m_handle);
#if defined(O_PATH)
    m_handle = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    m_handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
    m_missing = m_handle < 0 && (errno == ENOENT || errno == ENOTDIR);
    m_folder = folder;
    m_asked = true;
}

std::optional<FileStamp> FolderStamps::folderStamp(const NativeString &folder)
{
    hold(folder);
    struct stat st {};
    if (m_handle < 0 || ::fstat(m_handle, &st) != 0)
        return std::nullopt;
    return stampFromStat(st);
}

std::optional<FileStamp> FolderStamps::stamp(const NativeString &folder, const NativeString &name)
{
    hold(folder);
    // A folder that is not there, or is a file, has nothing below it, which the joined path
    // would only find again; one that cannot be held otherwise gives the joined path's answer.
    if (m_handle < 0 && m_missing)
        return std::nullopt;
    if (m_handle < 0)
        return fileStamp(!folder.empty() && folder.back() == '/' ? folder + name
                                                                 : folder + '/' + name);
    struct stat st {};
    if (::fstatat(m_handle, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return stampFromStat(st);
}

} // namespace os
