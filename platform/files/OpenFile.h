#pragma once

// A file held open by the updater, every operation on it through its one descriptor (a handle on
// Windows), so that what it writes, flushes, stamps and gives permissions is the file it created,
// whatever the file's name leads to by then. Free of Qt so that the Windows build of this layer
// compiles on its own.

#include "platform/base/SystemError.h"
#include "platform/files/FileStamp.h"

#include <cstddef>
#include <cstdint>

namespace os {

class OpenFile {
public:
#ifdef _WIN32
    using Native = void *; // a HANDLE
#else
    using Native = int;
#endif

    OpenFile() = default;
    // Takes over an open descriptor (or handle); it is closed when this goes.
    explicit OpenFile(Native native) : m_native(native) {}
    ~OpenFile()
    {
        close();
    }
    OpenFile(OpenFile &&other) noexcept;
    OpenFile &operator=(OpenFile &&other) noexcept;
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;

    bool isOpen() const;
    Native native() const
    {
        return m_native;
    }
    void close();

    // Writes every byte at offset, retrying short writes; fails on the first error (a full disk).
    Status writeAt(std::uint64_t offset, const char *data, std::size_t size);
    // Reads up to size bytes at offset; got says how many (0 at the end).
    Status readAt(std::uint64_t offset, char *data, std::size_t size, std::size_t &got) const;
    // Sets the file's length, cutting or extending it with zeros.
    Status truncate(std::uint64_t length);
    // Gives the file its whole length in blocks on the disk, so that later writes cannot run out
    // of space (POSIX posix_fallocate; Windows sets the end of the file, which allocates on NTFS).
    Status reserve(std::uint64_t length);
    // Writes the file's data through to the device.
    Status flush();
    // Asks the system to start writing the range to the device now, without waiting, so a later
    // flush finds little left to do; does nothing where there is no such call.
    void startWriteback(std::uint64_t offset, std::uint64_t length);
    // What the file system says of the open file.
    Status stamp(FileStamp &out) const;
    // The permission bits (07777); -1 where the system has none (Windows).
    int mode() const;
    // Sets the permission bits; does nothing where the system has none.
    Status setMode(int mode);

private:
#ifdef _WIN32
    Native m_native = nullptr;
#else
    Native m_native = -1;
#endif
};

// Opens whatever stands at path for reading without waiting (a FIFO's open returns at once); a
// link at path itself is followed only when followLink. What it is, is the caller's to look at.
Status openToRead(const NativeString &path, bool followLink, OpenFile &out);
// Opens the regular file at path for reading, following links; a FIFO or device there fails at
// once rather than waiting for a writer or giving bytes without end.
Status openRegular(const NativeString &path, OpenFile &out);
// Opens the file at path for reading only while it is the regular file stamp describes (its
// identity, size and times): a link there is not followed, a FIFO never waited on, and a file
// swapped in since the stamp was taken fails.
Status openStamped(const NativeString &path, const FileStamp &stamp, OpenFile &out);

// The file's first bytes as a program of the system's own: an ELF header or a "#!" line; always
// false on Windows.
bool beginsAsProgram(const OpenFile &file);

// The permission bits a plain create gives a new file: 0666 under the process's umask; -1 on
// Windows.
int plainCreateMode();

} // namespace os
