#pragma once

#include "platform/files/OpenFile.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// A file's bytes written through memory: the file is given its whole length on the disk first,
// then mapped, so a decoder can write straight into it and read back what it wrote without a
// window of its own in anonymous memory. Space is reserved before the first byte is written
// because a write through a mapping that the disk cannot hold faults the process instead of
// failing a call. Free of Qt, so that the Windows build of this layer compiles on its own.
class MappedOutput {
public:
    // file: open for reading and writing, owned by the caller and kept open while this lives.
    // Check ok() before writing; status() says why not. A length of 0 maps nothing and is always
    // ok.
    MappedOutput(os::OpenFile &file, std::int64_t length);
    ~MappedOutput();
    MappedOutput(const MappedOutput &) = delete;
    MappedOutput &operator=(const MappedOutput &) = delete;

    bool ok() const { return m_data != nullptr; }
    const os::Status &status() const { return m_status; }
    char *data() const { return m_data; }
    // How far the writer has come: the pages ahead of it are made ready a little ahead, not all
    // at once.
    void wroteUpTo(std::int64_t offset);
    // The writer is done. Where writing back a mapped page would stop every core the process runs
    // on (Linux), the view goes now and the file's writeback starts, so that the flush that
    // follows waits for less; viewGone() then says so, and data() is not used again.
    void finishWriting();
    bool viewGone() const { return m_viewGone; }
    // Hands the written bytes to the system's file cache, so that a flush of the file that follows
    // takes them too. The view may go with it: data() is not used after.
    os::Status flush();

private:
    // Per operating system: the view of the file's first length bytes, and its undoing; the
    // view's writes handed to the file.
    os::Status map(std::int64_t length);
    void unmap();
    os::Status flushView();
    void faultAhead(std::int64_t length); // the faulting thread's own
    void stopFaulting();

    os::OpenFile &m_file;
    std::int64_t m_length;
    os::Status m_status = os::Status::ok();
    void *m_mapping = nullptr; // Windows: the file mapping object behind the view
    char *m_view = nullptr;
    char *m_data = nullptr;
    char m_none = 0; // what data() points at for a length of 0
    // Linux: a thread that faults the view's pages in ahead of the writer, so that the pages'
    // zeroing runs on another core; joined before the view goes.
    std::thread m_faulting;
    std::mutex m_faultMutex;
    std::condition_variable m_faultWake;
    std::int64_t m_writtenTo = 0;
    bool m_stopFaulting = false;
    bool m_viewGone = false;
};
