#pragma once

// A log several processes append whole lines to, kept to a bounded size by renaming it aside when
// it grows past a limit. Free of Qt, so that the Windows build of this layer compiles on its own.
// Nothing here fails loudly: a log that cannot be opened or written is simply not written.

#include "platform/base/NativeString.h"

#include <cstddef>
#include <cstdint>

namespace os {

class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;

    // Opens path for appending, created readable and writable by its owner alone; fails, without
    // waiting, when what stands there is not a regular file of this user with one name (a FIFO, a
    // link, a device). When it has grown past limit bytes it is first renamed to backup
    // (replacing the one before) and a new one begun, under a lock the writers share, so two
    // writers never rotate it twice.
    bool open(const NativeString &path, const NativeString &backup, std::uint64_t limit);
    bool isOpen() const;
    // Appends the bytes in one write, so lines of several writers never interleave; rotates
    // first when the file has grown past the limit.
    void append(const char *data, std::size_t size);
    // Rotates the log when it has grown past the limit. When the rename fails (a folder at the
    // backup's name) the file is emptied instead, so it stays bounded; returns the error of that
    // rename then, 0 otherwise.
    int rotateIfFull();

private:
    bool openFile();

    NativeString m_path, m_backup;
    std::uint64_t m_limit = 0;
    std::uint64_t m_size = 0; // as this writer last knew it
#ifdef _WIN32
    void *m_handle = nullptr;
#else
    int m_fd = -1;
#endif
};

} // namespace os
