#include "platform/system/StandardError.h"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace os {
namespace {

// A pipe's writer cannot ask whether a write would wait: the bytes go to a thread of their own,
// which may wait for a slow reader, through a queue that drops what does not fit.
class PipeWriter {
public:
    explicit PipeWriter(HANDLE pipe) : m_pipe(pipe)
    {
        std::thread(&PipeWriter::run, this).detach();
    }

    void push(const char *data, std::size_t size)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_queued + size > maxQueued)
                return;
            m_lines.emplace_back(data, size);
            m_queued += size;
        }
        m_ready.notify_one();
    }

private:
    static constexpr std::size_t maxQueued = 64 * 1024;

    void run()
    {
        for (;;) {
            std::string line;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_ready.wait(lock, [this] { return !m_lines.empty(); });
                line = std::move(m_lines.front());
                m_lines.pop_front();
                m_queued -= line.size();
            }
            DWORD written = 0;
            if (!WriteFile(m_pipe, line.data(), DWORD(line.size()), &written, nullptr))
                return; // the reader has gone: nothing more reaches it
        }
    }

    HANDLE m_pipe;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::string> m_lines;
    std::size_t m_queued = 0;
};

} // namespace

void ignoreBrokenPipes() {}

void writeStandardError(const char *data, std::size_t size)
{
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return;
    if (GetFileType(handle) == FILE_TYPE_PIPE) {
        // Never destroyed: its thread may wait on the pipe until the process ends.
        static PipeWriter *const writer = new PipeWriter(handle);
        writer->push(data, size);
        return;
    }
    DWORD written = 0;
    WriteFile(handle, data, DWORD(size), &written, nullptr);
}

} // namespace os
