/*
 * Keeps the folder as an open descriptor and passes it to system calls such as openat and
 * renameat, so an operation looks up just its single name there. Once a constructor has the
 * installation's identity, it hands a descriptor to walk(), which descends one name at a time and
 * sets m_fd and the status. The operations test isOpen() first, and most return the walk's error
 * when it failed. Opening for reading and opening a staged file share openRegularAt, which checks
 * the file after opening it.
 */
#include "platform/files/InstallFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace os {
namespace {

// Deeper than any installation; a cycle of bind mounts ends here.
constexpr int maxDepth = 4096;

// Closes its descriptor on every way out of a scope; -1 means none. Copying is deleted because two
// owners would close the same number twice.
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
    int release()
    {
        const int f = fd;
        fd = -1;
        return f;
    }
};

// Takes the outcome of a system call made in its argument, so errno is still that call's when the
// failure is recorded.
os::Status statusOf(bool done)
{
    return done ? os::Status::ok() : os::Status::lastFailure();
}

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

bool sameFile(const struct stat &a, const struct stat &b)
{
    // Inode numbers repeat between file systems, so the device must match too.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the folder open at fd is root or lies below it: its parents, walked up by "..",
// reach root before the file system's top.
bool liesWithin(int fd, const struct stat &root)
{
    struct stat here {};
    if (::fstat(fd, &here) != 0)
        return false;
    // Climbs on a duplicate, since the caller still needs fd. With root at /opt/app and fd at
    // /opt/app/data, the first comparison misses and the second finds root; from /srv the climb
    // reaches / and ends with false.
    Fd current(::dup(fd));
    for (int depth = 0; depth < maxDepth && current.fd >= 0; ++depth) {
        if (sameFile(here, root))
            return true;
        Fd parent(::openat(current.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat up {};
        // The top's parent is the top itself, so equal identities mean there is nothing left to
        // climb. A parent that cannot be opened counts as outside.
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
        const int error = errno;
        m_status = error == ENOENT ? Status::Missing : Status::Refused;
        m_walkError = os::Status::failed(error);
        return;
    }
    walk(folder.release(), rootStat, relative, missing);
}

InstallFolder::InstallFolder(const InstallFolder &top, const NativeString &relative,
                             Missing missing)
{
    struct stat rootStat {};
    if (!top.isOpen() || ::fstat(top.m_fd, &rootStat) != 0) {
        // A top that is not open passes on its own status and error, so the caller sees why the
        // installation did not open.
        m_status = top.isOpen() ? Status::Refused : top.m_status;
        m_walkError = top.isOpen() ? os::Status::lastFailure() : top.m_walkError;
        return;
    }
    // A duplicate, because walk() closes the descriptor it starts from and top still uses its own.
    // A failed one arrives as -1 and is refused there with its errno.
    walk(::fcntl(top.m_fd, F_DUPFD_CLOEXEC, 0), rootStat, relative, missing);
}

// Owns start from here on. Each step opens the next name from the folder held and then closes that
// folder, so one descriptor remains at the end. An early return leaves m_fd at -1.
void InstallFolder::walk(int start, const struct stat &rootStat, const NativeString &relative,
                         Missing missing)
{
    const auto stop = [this](Status status, int error) {
        m_status = status;
        m_walkError = os::Status::failed(error);
    };
    Fd folder(start);
    if (folder.fd < 0) {
        stop(Status::Refused, errno);
        return;
    }
    std::string::size_type at = 0;
    // The loop ends once at lies past the size: "a//b" gives "a", "" and "b" with at moving to 2,
    // 3 and 5. An empty relative gives one empty name, which leaves the starting folder itself.
    while (at <= relative.size()) {
        std::string::size_type end = relative.find('/', at);
        if (end == std::string::npos)
            end = relative.size();
        const std::string name = relative.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            stop(Status::Refused, ELOOP);
            return;
        }
        // O_NOFOLLOW makes a link fail here, so that it reaches the check below instead of being
        // entered unnoticed.
        Fd next(::openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Made where the walk stands, so a link put on the way cannot place it elsewhere; one made
        // by someone else meanwhile is as good.
        if (next.fd < 0 && errno == ENOENT && missing == Missing::Make &&
            (::mkdirat(folder.fd, name.c_str(), 0777) == 0 || errno == EEXIST))
            next.fd =
                ::openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next.fd < 0) {
            struct stat entry {};
            // Kept now, since fstatat may overwrite errno; it is the answer for a folder that
            // exists but does not open, such as EACCES.
            const int opening = errno;
            if (::fstatat(folder.fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
                const int error = errno;
                stop(error == ENOENT ? Status::Missing : Status::Refused, error);
                return;
            }
            if (!S_ISLNK(entry.st_mode)) { // a file where a folder should be
                stop(Status::Refused, S_ISDIR(entry.st_mode) ? opening : ENOTDIR);
                return;
            }
            // A link is followed once, and only to a folder that is still the installation's.
            next.fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            // A link to nothing, to a file or out of root gets the same ELOOP. The folder is
            // tested by its open descriptor, so changing the link afterwards does not alter where
            // the walk goes.
            if (next.fd < 0 || !liesWithin(next.fd, rootStat)) {
                stop(Status::Refused, ELOOP);
                return;
            }
        }
        ::close(folder.release());
        folder.fd = next.release();
    }
    // Open is set only together with a held descriptor; the operations rely on that when they use
    // m_fd after isOpen().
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
    return isOpen() && ::fstatat(m_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
}

os::Status InstallFolder::rename(const NativeString &from, const NativeString &to) const
{
    if (!isOpen())
        return m_walkError;
    return statusOf(::renameat(m_fd, from.c_str(), m_fd, to.c_str()) == 0);
}

os::Status InstallFolder::moveAside(const NativeString &from, const NativeString &to) const
{
    return rename(from, to); // a folder renames here as a file does
}

os::Status InstallFolder::moveInto(const NativeString &from, const InstallFolder &into,
                                   const NativeString &to) const
{
    if (!isOpen())
        return m_walkError;
    if (!into.isOpen())
        return into.m_walkError;
    return statusOf(::renameat(m_fd, from.c_str(), into.m_fd, to.c_str()) == 0);
}

os::Status InstallFolder::keepAside(const NativeString &target, const NativeString &backup) const
{
    if (!isOpen())
        return m_walkError;
    // A second name costs nothing and its bytes are on the device already; a file system without
    // hard links, or protected_hardlinks for a file of another owner, gets a copy.
    if (::linkat(m_fd, target.c_str(), m_fd, backup.c_str(), 0) == 0)
        return os::Status::ok();
    Fd from(::openat(m_fd, target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (from.fd < 0)
        return os::Status::lastFailure();
    // O_EXCL refuses a backup that already exists, and since this returns before the cleanup
    // below, that file is left alone. The copy starts out with access for its owner alone.
    Fd to(
        ::openat(m_fd, backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (to.fd < 0)
        return os::Status::lastFailure();
    char buffer[65536];
    os::Status copied = os::Status::ok();
    for (;;) {
        const ssize_t n = ::read(from.fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            copied = os::Status::lastFailure();
            break;
        }
        // write may take fewer bytes than asked: of 65536 read, 40000 written leave 25536 to send
        // from offset 40000. A failure ends the loop through copied; an interrupted write is tried
        // again.
        for (ssize_t done = 0; copied && done < n;) {
            const ssize_t w = ::write(to.fd, buffer + done, size_t(n - done));
            if (w > 0)
                done += w;
            else if (w == 0)
                copied = os::Status::failed(EIO);
            else if (errno != EINTR)
                copied = os::Status::lastFailure();
        }
        if (!copied)
            break;
    }
    struct stat mode {};
    if (copied && ::fstat(from.fd, &mode) == 0)
        ::fchmod(to.fd, mode.st_mode & 07777);
    if (copied && ::fdatasync(to.fd) != 0)
        copied = os::Status::lastFailure();
    // Only a file this call created can be removed here; a partial one must not pass for a backup.
    // The error is already in copied, so unlinkat cannot replace it.
    if (!copied)
        ::unlinkat(m_fd, backup.c_str(), 0);
    return copied;
}

os::Status InstallFolder::createFile(const NativeString &name, OpenFile &out) const
{
    if (!isOpen())
        return os::Status::failed(ENOENT);
    // With O_CREAT and O_EXCL a link at name counts as existing, so the call fails with EEXIST
    // even when the link leads nowhere.
    const int fd =
        ::openat(m_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return os::Status::lastFailure();
    out = OpenFile(fd);
    return os::Status::ok();
}

namespace {

// The regular file at name in the folder dir, opened with access, never through a link and never
// waiting on a FIFO or a device; EINVAL for anything else, or for a file accepts refuses.
template <typename Accepts>
os::Status openRegularAt(int dir, const NativeString &name, int access, const Accepts &accepts,
                         OpenFile &out)
{
    // Non-blocking, so a FIFO put there answers at once instead of waiting for a writer.
    Fd file(::openat(dir, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.fd < 0)
        return os::Status::lastFailure(); // ELOOP for a link
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        return os::Status::lastFailure();
    // Asked of the open file, not of the name, so what was checked is what gets used even if name
    // is replaced meanwhile.
    if (!S_ISREG(st.st_mode) || !accepts(st))
        return os::Status::failed(EINVAL);
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK);
    out = OpenFile(file.release());
    return os::Status::ok();
}

} // namespace

os::Status InstallFolder::openForReading(const NativeString &name, OpenFile &out) const
{
    if (!isOpen())
        return m_walkError;
    return openRegularAt(
        m_fd, name, O_RDONLY, [](const struct stat &) { return true; }, out);
}

os::Status InstallFolder::openStaged(const NativeString &name, OpenFile &out) const
{
    if (!isOpen())
        return m_walkError;
    // A second name would let whoever made it change the bytes after they were checked.
    return openRegularAt(
        m_fd, name, O_RDWR,
        [](const struct stat &st) { return st.st_nlink == 1 && st.st_uid == ::geteuid(); }, out);
}

std::string InstallFolder::readRefusal(const os::Status &status)
{
    switch (status.code()) {
    case ELOOP:
        return "a link, which is never followed here";
    case EINVAL:
        return "not a regular file";
    case EFBIG:
        return "larger than allowed";
    default:
        return status.text();
    }
}

os::Status InstallFolder::tryCreating(const NativeString &fallbackName) const
{
    if (!isOpen())
        return m_walkError;
#ifdef O_TMPFILE
    const int unnamed = ::openat(m_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
        ::close(unnamed);
        return os::Status::ok();
    }
    // A file system without unnamed files says so; any other answer is the folder's.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return os::Status::lastFailure();
#endif
    // createFile is exclusive, so a file already at fallbackName makes the probe fail and is not
    // removed.
    OpenFile probe;
    if (const os::Status created = createFile(fallbackName, probe); !created)
        return created;
    probe.close();
    return statusOf(::unlinkat(m_fd, fallbackName.c_str(), 0) == 0);
}

int InstallFolder::fileMode(const NativeString &name) const
{
    struct stat entry {};
    if (!isOpen() || ::fstatat(m_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(entry.st_mode))
        return -1;
    // Drops the file type and keeps the special bits: 0100755 becomes 0755, 0104755 becomes 04755.
    return int(entry.st_mode & 07777);
}

bool InstallFolder::isFolder(const NativeString &name) const
{
    struct stat entry {};
    return isOpen() && ::fstatat(m_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(entry.st_mode);
}

os::Status InstallFolder::freeSpace(std::uint64_t &available, std::uint64_t &device) const
{
    struct statvfs space {};
    struct stat folder {};
    if (!isOpen())
        return m_walkError;
    if (::fstatvfs(m_fd, &space) != 0 || ::fstat(m_fd, &folder) != 0)
        return os::Status::lastFailure();
    // f_bavail counts units of f_frsize bytes: 1000 units of 4096 are 4096000 bytes. Both are
    // widened first, so the product is not limited to 32 bits.
    available = std::uint64_t(space.f_bavail) * std::uint64_t(space.f_frsize);
    device = std::uint64_t(folder.st_dev);
    return os::Status::ok();
}

os::Status InstallFolder::remove(const NativeString &name) const
{
    if (!isOpen())
        return m_walkError;
    return statusOf(::unlinkat(m_fd, name.c_str(), 0) == 0);
}

os::Status InstallFolder::removeFolder(const NativeString &name) const
{
    if (!isOpen())
        return m_walkError;
    return statusOf(::unlinkat(m_fd, name.c_str(), AT_REMOVEDIR) == 0);
}

os::Status InstallFolder::flush() const
{
    if (!isOpen())
        return m_walkError;
    return statusOf(::fsync(m_fd) == 0);
}

std::vector<NativeString> InstallFolder::names() const
{
    std::vector<NativeString> found;
    if (!isOpen())
        return found;
    // Opened anew rather than duplicated: a duplicate shares its read position with m_fd, so a
    // second call would start where the first one ended.
    const int fd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return found;
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    // fdopendir takes over fd only when it succeeds, after which closedir closes it; on failure it
    // is still ours to close.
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
