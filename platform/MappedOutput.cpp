#include "platform/MappedOutput.h"

#include <QFile>

MappedOutput::MappedOutput(QFile &file, qint64 length) : m_file(file), m_length(length)
{
    if (length == 0) {
        m_data = &m_none;
        return;
    }
    if (!reserve(file, length))
        return;
    m_mapping = file.map(0, length);
    m_data = reinterpret_cast<char *>(m_mapping);
}

MappedOutput::~MappedOutput()
{
    if (m_mapping)
        m_file.unmap(m_mapping);
}

bool MappedOutput::flush()
{
    return m_mapping ? flushView(m_mapping, m_length) : ok();
}
