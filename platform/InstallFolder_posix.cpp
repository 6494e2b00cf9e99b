#include "platform/InstallFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace os {
namespace {

// Deeper than any installation; a cycle of bind mounts ends here.
constexpr int maxDepth = 4096;

// Owns one descriptor and closes it on each early return; -1 means it holds nothing. Copying is
// deleted because two owners would close the same number twice, the second time perhaps hitting a
// file opened in between.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // Gives the descriptor up without closing it; the caller must close it or store it in another
    // owner.
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Lets unique_ptr end a directory stream; closedir also closes the descriptor the stream was made
// from.
struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

// Both fields are needed: an inode number is unique only within its device.
bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the folder open at fd is root or lies below it: its parents, walked up by "..",
// reach root before the file system's top.
bool liesWithin(int fd, const struct stat &root)
{
    struct stat here {};
    if (::fstat(fd, &here) != 0)
        return false;
    // Works on a duplicate, because the loop closes each level as it climbs and fd still belongs
    // to the caller.
    Fd current(::dup(fd));
    // With root /opt/app, a folder /opt/app/data/x matches on the third pass (x, data, app). From
    // /etc the climb goes to /, whose ".." is / itself, so it ends with false. Root itself matches
    // on the first pass.
    for (int depth = 0; depth < maxDepth && current.fd >= 0; ++depth) {
        if (sameFile(here, root))
            return true;
        Fd parent(::openat(current.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat up {};
        if (parent.fd < 0 || ::fstat(parent.fd, &up) != 0 || sameFile(up, here))
            return false; // the top, reached without passing root
        here = up;
        ::close(current.release());
        current.fd = parent.release();
    }
    return false;
}

} // namespace

InstallFolder::InstallFolder(const NativeString &root, const NativeString &relative,
                             Missing missing)
{
    Fd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat rootStat {};
    if (folder.fd < 0 || ::fstat(folder.fd, &rootStat) != 0) {
        m_status = errno == ENOENT ? Status::Missing : Status::Refused;
        return;
    }
    std::string::size_type at = 0;
    while (at <= relative.size()) {
        std::string::size_type end = relative.find('/', at);
        if (end == std::string::npos)
            end = relative.size();
        const std::string name = relative.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            m_status = Status::Refused;
            return;
        }
        Fd next(::openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Made where the walk stands, so a link put on the way cannot place it elsewhere; one made
        // by someone else meanwhile is as good.
        if (next.fd < 0 && errno == ENOENT && missing == Missing::Make &&
            (::mkdirat(folder.fd, name.c_str(), 0777) == 0 || errno == EEXIST))
            next.fd =
                ::openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next.fd < 0) {
            struct stat entry {};
            if (::fstatat(folder.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
                m_status = errno == ENOENT ? Status::Missing : Status::Refused;
                return;
            }
            if (!S_ISLNK(entry.st_mode)) {
                m_status = Status::Refused; // a file where a folder should be
                return;
            }
            // A link is followed once, and only to a folder that is still the installation's.
            next.fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (next.fd < 0 || !liesWithin(next.fd, rootStat)) {
                m_status = Status::Refused;
                return;
            }
        }
        ::close(folder.release());
        folder.fd = next.release();
    }
    m_fd = folder.release();
    m_status = Status::Open;
}

InstallFolder::~InstallFolder()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool InstallFolder::exists(const NativeString &name) const
{
    struct stat entry {};
    // AT_SYMLINK_NOFOLLOW looks at the entry itself, which is why a link to nothing counts as
    // existing.
    return isOpen() && ::fstatat(m_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
}

bool InstallFolder::rename(const NativeString &from, const NativeString &to) const
{
    return isOpen() && ::renameat(m_fd, from.c_str(), m_fd, to.c_str()) == 0;
}

bool InstallFolder::keepAside(const NativeString &target, const NativeString &backup) const
{
    if (!isOpen())
        return false;
    // A second name costs nothing and its bytes are on the device already; a file system without
    // hard links, or protected_hardlinks for a file of another owner, gets a copy.
    if (::linkat(m_fd, target.c_str(), m_fd, backup.c_str(), 0) == 0)
        return true;
    Fd from(::openat(m_fd, target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (from.fd < 0)
        return false;
    Fd to(
        ::openat(m_fd, backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (to.fd < 0)
        return false;
    char buffer[65536];
    bool copied = true;
    for (;;) {
        const ssize_t n = ::read(from.fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            copied = false;
            break;
        }
        for (ssize_t done = 0; copied && done < n;) {
            const ssize_t w = ::write(to.fd, buffer + done, size_t(n - done));
            if (w > 0)
                done += w;
            else if (w == 0 || errno != EINTR)
                copied = false;
        }
        if (!copied)
            break;
    }
    struct stat mode {};
    if (copied && ::fstat(from.fd, &mode) == 0)
        ::fchmod(to.fd, mode.st_mode & 07777);
    if (copied && ::fdatasync(to.fd) == 0)
        return true;
    ::unlinkat(m_fd, backup.c_str(), 0);
    return false;
}

os::Status InstallFolder::createFile(const NativeString &name, OpenFile &out) const
{
    if (!isOpen())
        return os::Status::failed(ENOENT);
    // O_CREAT with O_EXCL fails with EEXIST on any entry at name, a link included.
    const int fd =
        ::openat(m_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return os::Status::lastFailure();
    out = OpenFile(fd);
    return os::Status();
}

int InstallFolder::fileMode(const NativeString &name) const
{
    struct stat entry {};
    if (!isOpen() || ::fstatat(m_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(entry.st_mode))
        return -1;
    // Drops the file type and keeps the permission, set-ID and sticky bits: 0100755 becomes 0755.
    return int(entry.st_mode & 07777);
}

bool InstallFolder::remove(const NativeString &name) const
{
    return isOpen() && ::unlinkat(m_fd, name.c_str(), 0) == 0;
}

bool InstallFolder::removeFolder(const NativeString &name) const
{
    return isOpen() && ::unlinkat(m_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool InstallFolder::flush() const
{
    return isOpen() && ::fsync(m_fd) == 0;
}

std::vector<NativeString> InstallFolder::names() const
{
    std::vector<NativeString> found;
    if (!isOpen())
        return found;
    // Opened afresh because closedir closes the descriptor it works on, and because reading moves
    // a position that a duplicate of m_fd would share; each call thus lists from the start.
    const int fd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return found;
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    // When fdopendir fails it has not taken the descriptor, so it is closed here by hand.
    if (!dir) {
        ::close(fd);
        return found;
    }
    while (const dirent *entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            found.push_back(name);
    }
    return found;
}

} // namespace os
