#include "platform/MappedOutput.h"

#include <QFile>

#include <windows.h>

MappedOutput::MappedOutput(QFile &file, qint64 length) : m_file(file), m_length(length)
{
    if (length == 0) {
        m_data = &m_none;
        return;
    }
    // Setting the end of a file allocates its clusters on NTFS: writes through the view that
    // follow cannot run out of space.
    if (!file.resize(length))
        return;
    m_mapping = file.map(0, length);
    m_data = reinterpret_cast<char *>(m_mapping);
}

MappedOutput::~MappedOutput()
{
    if (m_mapping)
        m_file.unmap(m_mapping);
}

// A view's dirty pages reach the file only through FlushViewOfFile; FlushFileBuffers after it
// then writes them through to the device.
bool MappedOutput::flush()
{
    if (!m_mapping)
        return ok();
    return ::FlushViewOfFile(m_mapping, SIZE_T(m_length)) != 0;
}
