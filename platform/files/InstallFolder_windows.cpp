/*
 * Opens a folder under an installation root on Windows and acts on names inside it by joining them
 * to the folder's path. A constructor resolves the root to its final path, or takes that from a
 * folder already open, and walk() then goes down one name at a time until the folder is open,
 * missing or refused. On a folder that is not open, the methods returning a status hand back the
 * walk's error, while the yes-or-no ones answer false and the listing is empty.
 */
#include "platform/files/InstallFolder.h"

#include "platform/base/UniqueHandle_windows.h"
#include "platform/files/FileMove.h"

#include <windows.h>

#include <cwctype>

namespace os {
namespace {

// The path Windows resolves a handle's file to, every junction and link followed; empty when the
// file cannot be opened.
std::wstring finalPath(const std::wstring &path)
{
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory.
    // FILE_FLAG_OPEN_REPARSE_POINT is left out here, so that links are followed to their target.
    const HANDLE raw =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (raw == INVALID_HANDLE_VALUE)
        return std::wstring();
    const UniqueHandle file(raw);
    std::wstring result(MAX_PATH, L'\0');
    for (;;) {
        // Returns the length without the terminator when the path fits, but the size needed with
        // it when it does not. A path of 300 characters against the first buffer of 260 returns
        // 301, the buffer grows to 302, and the second pass returns 300 and trims to that.
        const DWORD length = GetFinalPathNameByHandleW(file.get(), result.data(),
                                                       DWORD(result.size()), FILE_NAME_NORMALIZED);
        if (length == 0)
            return std::wstring();
        if (length < result.size()) {
            result.resize(length);
            return result;
        }
        result.resize(length + 1);
    }
}

// Applied to both sides of the prefix test in walk(), which compares characters exactly, so that a
// difference in case alone does not put a folder outside the root.
std::wstring folded(std::wstring text)
{
    for (wchar_t &c : text)
        c = wchar_t(std::towlower(c));
    return text;
}

} // namespace

// Windows acts by path: a junction swapped in between the look at a folder on the way and an
// action in it is not seen. Each reparse point on the way is resolved when the folder is opened
// and must lead inside the installation.
InstallFolder::InstallFolder(const NativeString &root, const NativeString &relative,
                             Missing missing)
{
    // The root may itself be a junction: where it leads becomes the boundary that links further
    // down are held to.
    m_resolvedRoot = folded(finalPath(root));
    if (m_resolvedRoot.empty()) {
        // Taken first, because GetFileAttributesW below can replace the thread's last error.
        m_walkError = os::Status::lastFailure();
        m_status = GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES ? Status::Missing
                                                                               : Status::Refused;
        return;
    }
    walk(root, relative, missing);
}

// Keeps the boundary of top's own root, not top's path, so a link below may lead anywhere inside
// the installation. A top that is not open passes on its status and error.
InstallFolder::InstallFolder(const InstallFolder &top, const NativeString &relative,
                             Missing missing)
{
    if (!top.isOpen()) {
        m_status = top.m_status;
        m_walkError = top.m_walkError;
        return;
    }
    m_resolvedRoot = top.m_resolvedRoot;
    walk(top.m_path, relative, missing);
}

// Splits relative at either slash and checks each folder before going below it. For "a\\b//c" the
// names are a, b, an empty one that is skipped, and c. m_path is set only once every name has
// passed.
void InstallFolder::walk(const NativeString &start, const NativeString &relative, Missing missing)
{
    const std::wstring &resolvedRoot = m_resolvedRoot;
    std::wstring path = start;
    std::wstring::size_type at = 0;
    // The last name sets at to size + 1, which ends the loop. An empty relative gives one empty
    // name, so start itself is opened.
    while (at <= relative.size()) {
        std::wstring::size_type end = relative.find_first_of(L"\\/", at);
        if (end == std::wstring::npos)
            end = relative.size();
        const std::wstring name = relative.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == L".")
            continue;
        // Refused as text: the parent step would climb out without any reparse point for the check
        // below to catch.
        if (name == L"..") {
            m_status = Status::Refused;
            m_walkError = os::Status::failed(ERROR_CANT_ACCESS_FILE);
            return;
        }
        path += L"\\" + name;
        DWORD attributes = GetFileAttributesW(path.c_str());
        // ERROR_ALREADY_EXISTS counts as made, since another process may create the folder after
        // the first look. The attributes are read again either way, and a file standing there is
        // refused below.
        if (attributes == INVALID_FILE_ATTRIBUTES && missing == Missing::Make &&
            (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS))
            attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            // The code comes from whichever call failed last, so with Missing::Make it can be
            // CreateDirectoryW's.
            const DWORD error = GetLastError();
            m_status = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                           ? Status::Missing
                           : Status::Refused;
            m_walkError = os::Status::failed(int(error));
            return;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            m_status = Status::Refused;
            m_walkError = os::Status::failed(ERROR_DIRECTORY);
            return;
        }
        // Only a reparse point can lead elsewhere; a plain folder lies inside its parent, which
        // was checked on the pass before.
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            const std::wstring resolved = folded(finalPath(path));
            // The added backslash makes the prefix end at a whole name: with a root ending in
            // \app, \app\data passes and \app2 does not.
            if (resolved.empty() ||
                (resolved != resolvedRoot && resolved.rfind(resolvedRoot + L"\\", 0) != 0)) {
                m_status = Status::Refused;
                m_walkError = os::Status::failed(ERROR_CANT_ACCESS_FILE);
                return;
            }
        }
    }
    m_path = path;
    m_status = Status::Open;
}

InstallFolder::~InstallFolder() = default;

// Looks at the name itself, so a link whose target is gone still exists.
bool InstallFolder::exists(const NativeString &name) const
{
    return isOpen() &&
           GetFileAttributesW((m_path + L"\\" + name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

// Reads the last error, so the system call must be the last thing done before it.
os::Status statusOf(bool done)
{
    return done ? os::Status::ok() : os::Status::lastFailure();
}

} // namespace

os::Status InstallFolder::rename(const NativeString &from, const NativeString &to) const
{
    if (!isOpen())
        return m_walkError;
    return os::replaceFile(m_path + L"\\" + from, m_path + L"\\" + to);
}

os::Status InstallFolder::moveAside(const NativeString &from, const NativeString &to) const
{
    if (!isOpen())
        return m_walkError;
    return os::renameAside(m_path + L"\\" + from, m_path + L"\\" + to);
}

// Both folders must be open; when neither is, this folder's error is the one returned.
os::Status InstallFolder::moveInto(const NativeString &from, const InstallFolder &into,
                                   const NativeString &to) const
{
    if (!isOpen())
        return m_walkError;
    if (!into.isOpen())
        return into.m_walkError;
    return os::replaceFile(m_path + L"\\" + from, into.m_path + L"\\" + to);
}

os::Status InstallFolder::keepAside(const NativeString &target, const NativeString &backup) const
{
    if (!isOpen())
        return m_walkError;
    return os::renameAside(m_path + L"\\" + target, m_path + L"\\" + backup);
}

// CREATE_NEW fails on any name that stands, a link included, so nothing is opened through one.
os::Status InstallFolder::createFile(const NativeString &name, OpenFile &out) const
{
    if (!isOpen())
        return m_walkError;
    const HANDLE file = CreateFileW((m_path + L"\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return os::Status::lastFailure();
    // Assigned only on success; a failure leaves out as it was.
    out = OpenFile(file);
    return os::Status::ok();
}

namespace {

// The regular file at path opened with access and share, never through a reparse point;
// ERROR_INVALID_PARAMETER for anything else, or for a file accepts refuses.
template <typename Accepts>
os::Status openRegular(const std::wstring &path, DWORD access, DWORD share, const Accepts &accepts,
                       OpenFile &out)
{
    // A link is opened as itself, not as its target, and the checks below ask the open handle, so
    // what was checked is what out receives.
    const HANDLE file = CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return os::Status::lastFailure();
    OpenFile opened(file);
    FileStamp stamp;
    if (const os::Status stamped = opened.stamp(stamp); !stamped)
        return stamped;
    if (!stamp.regular || !accepts(file))
        return os::Status::failed(ERROR_INVALID_PARAMETER);
    out = std::move(opened);
    return os::Status::ok();
}

} // namespace

// Shares reading, writing and deleting, so it can open a file that others hold open or are about
// to rename.
os::Status InstallFolder::openForReading(const NativeString &name, OpenFile &out) const
{
    if (!isOpen())
        return m_walkError;
    return openRegular(
        m_path + L"\\" + name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        [](HANDLE) { return true; }, out);
}

os::Status InstallFolder::openStaged(const NativeString &name, OpenFile &out) const
{
    if (!isOpen())
        return m_walkError;
    // Shared for reading only, as a file being staged is: nobody writes it behind the check. A
    // second name would let whoever made it change the bytes after they were checked.
    return openRegular(
        m_path + L"\\" + name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
        [](HANDLE file) {
            // A failed query refuses the file, just as a link count other than 1 does.
            BY_HANDLE_FILE_INFORMATION info{};
            return GetFileInformationByHandle(file, &info) && info.nNumberOfLinks == 1 &&
                   !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        },
        out);
}

std::string InstallFolder::readRefusal(const os::Status &status)
{
    switch (status.code()) {
    // The code openRegular gives for a file it opened but refused.
    case ERROR_INVALID_PARAMETER:
        return "not a regular file";
    case ERROR_FILE_TOO_LARGE:
        return "larger than allowed";
    default:
        return status.text();
    }
}

// Finds out whether a file can be made here by making one. A name already taken fails too, and
// nothing standing is overwritten.
os::Status InstallFolder::tryCreating(const NativeString &fallbackName) const
{
    if (!isOpen())
        return m_walkError;
    // Deleted when its handle closes, which a kill does too.
    const HANDLE file = CreateFileW((m_path + L"\\" + fallbackName).c_str(),
                                    GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE |
                                        FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return os::Status::lastFailure();
    CloseHandle(file);
    return os::Status::ok();
}

int InstallFolder::fileMode(const NativeString &) const
{
    return -1;
}

// A junction or a link to a folder answers false.
bool InstallFolder::isFolder(const NativeString &name) const
{
    if (!isOpen())
        return false;
    const DWORD attributes = GetFileAttributesW((m_path + L"\\" + name).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

os::Status InstallFolder::freeSpace(std::uint64_t &available, std::uint64_t &device) const
{
    if (!isOpen())
        return m_walkError;
    ULARGE_INTEGER callerFree{};
    if (!GetDiskFreeSpaceExW(m_path.c_str(), &callerFree, nullptr, nullptr))
        return os::Status::lastFailure();
    // GetVolumeInformationW wants a volume's root, so the mount point above the folder is found
    // first. Folders on one volume give the same serial as device; both results are written only
    // after every call has succeeded.
    wchar_t volume[MAX_PATH + 1] = {};
    DWORD serial = 0;
    if (!GetVolumePathNameW(m_path.c_str(), volume, MAX_PATH) ||
        !GetVolumeInformationW(volume, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
        return os::Status::lastFailure();
    available = callerFree.QuadPart;
    device = serial;
    return os::Status::ok();
}

os::Status InstallFolder::remove(const NativeString &name) const
{
    if (!isOpen())
        return m_walkError;
    const std::wstring path = m_path + L"\\" + name;
    // A link to a folder is removed as a folder; its target is never touched.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A real folder falls through to DeleteFileW, which fails on it.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return statusOf(RemoveDirectoryW(path.c_str()) != 0);
    return statusOf(DeleteFileW(path.c_str()) != 0);
}

// RemoveDirectoryW fails unless the folder is empty.
os::Status InstallFolder::removeFolder(const NativeString &name) const
{
    if (!isOpen())
        return m_walkError;
    return statusOf(RemoveDirectoryW((m_path + L"\\" + name).c_str()) != 0);
}

os::Status InstallFolder::flush() const
{
    if (!isOpen())
        return m_walkError;
    return os::flushDirectory(m_path);
}

std::vector<NativeString> InstallFolder::names() const
{
    std::vector<NativeString> found;
    if (!isOpen())
        return found;
    WIN32_FIND_DATAW entry;
    const HANDLE search = FindFirstFileW((m_path + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE)
        return found;
    // FindFirstFileW has already filled the first entry, so it is used before the next is asked
    // for.
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..")
            found.push_back(name);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return found;
}

} // namespace os
