#include "platform/MappedOutput.h"

#include <sys/mman.h>

// The blocks were reserved before, not a sparse length: a page the disk cannot take would raise
// SIGBUS when written.
os::Status MappedOutput::map(std::int64_t length)
{
    void *view =
        ::mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE, MAP_SHARED, m_file.native(), 0);
    if (view == MAP_FAILED)
        return os::Status::lastFailure();
    m_view = static_cast<char *>(view);
    return os::Status();
}

void MappedOutput::unmap()
{
    if (m_view)
        ::munmap(m_view, size_t(m_length));
    m_view = nullptr;
}

// Pages written through a shared mapping are the file cache's own pages, marked dirty as they are
// written: the file's flush finds them without help.
os::Status MappedOutput::flushView()
{
    return os::Status();
}
