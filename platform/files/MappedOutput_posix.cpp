#include "platform/files/MappedOutput.h"

#include <algorithm>
#include <system_error>

#include <sys/mman.h>

namespace {

// Below this a file's pages fault in faster than a thread starts.
constexpr std::int64_t faultAheadFrom = 8 << 20;
constexpr std::int64_t faultStep = 2 << 20;
// How far ahead of the writer: a large file's pages would otherwise all be dirty in the cache at
// once, long before their bytes come.
constexpr std::int64_t faultLead = 64 << 20;

} // namespace

// The blocks were reserved before, not a sparse length: a page the disk cannot take would raise
// SIGBUS when written.
os::Status MappedOutput::map(std::int64_t length)
{
    void *view =
        ::mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE, MAP_SHARED, m_file.native(), 0);
    if (view == MAP_FAILED)
        return os::Status::lastFailure();
    m_view = static_cast<char *>(view);
#ifdef MADV_POPULATE_WRITE
    // Each page a write finds missing is read from the file first, which for reserved blocks
    // means zeroed: a hundred megabytes cost the writer a fifth of a second on its own core.
    if (length >= faultAheadFrom) {
        try {
            m_faulting = std::thread([this, length] { faultAhead(length); });
        } catch (const std::system_error &) {
            // No thread now: the writer faults the pages itself, as it would without this.
        }
    }
#endif
    return os::Status::ok();
}

void MappedOutput::faultAhead(std::int64_t length)
{
#ifdef MADV_POPULATE_WRITE
    for (std::int64_t at = 0; at < length; at += faultStep) {
        {
            std::unique_lock<std::mutex> lock(m_faultMutex);
            m_faultWake.wait(lock, [&] { return m_stopFaulting || at < m_writtenTo + faultLead; });
            if (m_stopFaulting)
                return;
        }
        const auto step = size_t(std::min(faultStep, length - at));
        if (::madvise(m_view + at, step, MADV_POPULATE_WRITE) != 0)
            return; // a kernel without it, or no memory now: the writer faults them
    }
#else
    (void)length;
#endif
}

void MappedOutput::stopFaulting()
{
    {
        const std::lock_guard<std::mutex> lock(m_faultMutex);
        m_stopFaulting = true;
    }
    m_faultWake.notify_one();
    if (m_faulting.joinable())
        m_faulting.join();
}

void MappedOutput::unmap()
{
    stopFaulting();
    if (m_view)
        ::munmap(m_view, size_t(m_length));
    m_view = nullptr;
}

void MappedOutput::finishWriting()
{
    if (!m_view)
        return;
    unmap();
    m_viewGone = true;
    m_file.startWriteback(0, std::uint64_t(m_length));
}

// Pages written through a shared mapping are the file cache's own pages, marked dirty as they are
// written: the file's flush finds them without help. The view goes first, so that writing them
// back walks no page table and asks no other core to forget a mapping of them.
os::Status MappedOutput::flushView()
{
    unmap();
    return os::Status::ok();
}
