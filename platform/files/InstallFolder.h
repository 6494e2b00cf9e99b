#pragma once

// A folder of an installation, held open by what it is rather than by its name, so that a link put
// on the way after it was opened cannot send what is done in it elsewhere. Free of Qt so that the
// Windows build of this primitive compiles on its own. Names given to its operations are single
// names inside the folder, never paths.

#include "platform/base/NativeString.h"
#include "platform/base/SystemError.h"
#include "platform/files/OpenFile.h"

#include <cstdint>
#include <string>
#include <vector>

struct stat;

namespace os {

class InstallFolder {
public:
    enum class Status {
        Open,
        Missing, // a folder on the way does not exist
        Refused, // a folder on the way is a link out of the installation or to nothing, or is
                 // not a folder
    };

    // What the walk does with a folder on the way that does not exist.
    enum class Missing {
        Stop, // the status is Missing
        Make, // it is made, under the folder the walk holds, and the walk goes on into it
    };

    // Opens root (a link there is followed: the installation itself may be one), then relative
    // below it, name by name ("" or "." is root itself). A name that is a link is followed only
    // when the folder it leads to lies inside root, told by the folder's identity found walking
    // up its parents, not by any path.
    InstallFolder(const NativeString &root, const NativeString &relative,
                  Missing missing = Missing::Stop);
    // The same walk from top, a folder already held (the installation, opened once), whose
    // identity bounds where a link may lead; the path that named top is never looked up again.
    InstallFolder(const InstallFolder &top, const NativeString &relative,
                  Missing missing = Missing::Stop);
    ~InstallFolder();
    InstallFolder(const InstallFolder &) = delete;
    InstallFolder &operator=(const InstallFolder &) = delete;

    Status status() const { return m_status; }
    bool isOpen() const { return m_status == Status::Open; }
    // No folder stands at relative: a name on the way is missing, or is a file.
    bool noFolderThere() const
    {
        return m_status == Status::Missing ||
               (m_status == Status::Refused && m_walkError.notAFolder());
    }
    // Why the walk did not open the folder: the system's error, or ELOOP (ERROR_CANT_ACCESS_FILE
    // on Windows) for a link it refused and ENOTDIR (ERROR_DIRECTORY) for a file on the way.
    const os::Status &walkError() const { return m_walkError; }

    // True when anything stands at name, a link to nothing included; false when the folder is
    // not open.
    bool exists(const NativeString &name) const;
    // Moves from over to in one step, replacing a file at to.
    os::Status rename(const NativeString &from, const NativeString &to) const;
    // Renames from, a folder too, to to, which must not exist.
    os::Status moveAside(const NativeString &from, const NativeString &to) const;
    // Moves from over to, in one step, into another folder of the same installation (one file
    // system).
    os::Status moveInto(const NativeString &from, const InstallFolder &into,
                        const NativeString &to) const;
    // Makes backup (which must not exist) hold target's bytes, on the device before it returns:
    // POSIX gives the file a second name, or copies it where the file system refuses; Windows
    // renames target to backup, since a running program can be moved aside but not replaced.
    os::Status keepAside(const NativeString &target, const NativeString &backup) const;
    // Creates name as a new file, exclusively and never through a link at name, readable and
    // writable by its owner alone (where the system has permission bits), and leaves it open for
    // reading and writing in out.
    os::Status createFile(const NativeString &name, OpenFile &out) const;
    // Reads the regular file at name whole into out, at most maxBytes of it: never through a link,
    // never waiting on a FIFO or a device (anything but a regular file is refused with EINVAL;
    // one larger than maxBytes, or grown past it while read, with fileTooLarge()); to its end,
    // whatever length it was opened with. ENOENT when nothing stands there.
    os::Status readFile(const NativeString &name, std::uint64_t maxBytes, std::string &out) const;
    // Opens the regular file at name for reading, never through a link and never waiting on a
    // FIFO or a device: the same refusals as readFile.
    os::Status openForReading(const NativeString &name, OpenFile &out) const;
    // Opens the file at name that an earlier run of this program staged, for reading and writing:
    // only a regular file of the calling user with no other name, never through a link, never a
    // FIFO or a device (EINVAL for anything else; ERROR_INVALID_PARAMETER on Windows, where any
    // owner may stand).
    os::Status openStaged(const NativeString &name, OpenFile &out) const;
    // The words for a refusal of readFile or openForReading: "a link", "not a regular file" and
    // "larger than allowed" where those are the cause, else the system's text.
    static std::string readRefusal(const os::Status &status);
    // Whether a new file can be made here, tried for real (rights, ACLs and read-only mounts
    // cannot be guessed): a file without a name where the system can make one (O_TMPFILE;
    // FILE_FLAG_DELETE_ON_CLOSE on Windows), so a kill leaves nothing; else a file of the given
    // name, removed at once.
    os::Status tryCreating(const NativeString &fallbackName) const;
    // The permission bits of the regular file at name, not following a link; -1 for anything
    // else, and always on Windows.
    int fileMode(const NativeString &name) const;
    // Whether name is a folder itself, not a link to one.
    bool isFolder(const NativeString &name) const;
    // The bytes the calling user may still write on the folder's file system (f_bavail; the
    // caller's available bytes on Windows), and which file system that is.
    os::Status freeSpace(std::uint64_t &available, std::uint64_t &device) const;
    // Removes the file or link at name, never what a link names.
    os::Status remove(const NativeString &name) const;
    // Removes the folder at name when it is empty.
    os::Status removeFolder(const NativeString &name) const;
    // Writes the folder's entries (the names its renames and removals changed) to the device.
    os::Status flush() const;
    // The names of every entry, "." and ".." left out; empty when the folder is not open.
    std::vector<NativeString> names() const;

private:
    friend class InstallLock; // locks the folder it holds

#ifndef _WIN32
    void walk(int start, const struct stat &root, const NativeString &relative, Missing missing);
#else
    void walk(const NativeString &start, const NativeString &relative, Missing missing);
#endif

    Status m_status = Status::Missing;
    os::Status m_walkError = os::Status::ok();
#ifdef _WIN32
    NativeString m_path;         // Windows acts by path: see the implementation
    NativeString m_resolvedRoot; // the installation's own path, every link resolved, folded
#else
    int m_fd = -1;
#endif
};

} // namespace os
