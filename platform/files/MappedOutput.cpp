/*
 * Reserves the file's space, then maps it, and publishes the view only if both succeed.
 */
#include "platform/files/MappedOutput.h"

MappedOutput::MappedOutput(os::OpenFile &file, std::int64_t length) : m_file(file), m_length(length)
{
    if (length == 0) {
        // Non-null, so ok() holds with nothing mapped.
        m_data = &m_none;
        return;
    }
    m_status = file.reserve(std::uint64_t(length));
    if (m_status)
        m_status = map(length);
    if (m_status)
        m_data = m_view;
}

MappedOutput::~MappedOutput()
{
    unmap();
}

void MappedOutput::wroteUpTo(std::int64_t offset)
{
    {
        // The waiting thread reads m_writtenTo under this mutex.
        const std::lock_guard<std::mutex> lock(m_faultMutex);
        m_writtenTo = offset;
    }
    m_faultWake.notify_one();
}

os::Status MappedOutput::flush()
{
    return m_view ? flushView() : m_status;
}
