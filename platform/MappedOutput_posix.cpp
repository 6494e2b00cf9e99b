#include "platform/MappedOutput.h"

#include <QFile>

#include <fcntl.h>

MappedOutput::MappedOutput(QFile &file, qint64 length) : m_file(file), m_length(length)
{
    if (length == 0) {
        m_data = &m_none;
        return;
    }
    // Blocks, not a sparse length: a page the disk cannot take would raise SIGBUS when written.
    if (::posix_fallocate(file.handle(), 0, length) != 0)
        return;
    m_mapping = file.map(0, length);
    m_data = reinterpret_cast<char *>(m_mapping);
}

MappedOutput::~MappedOutput()
{
    if (m_mapping)
        m_file.unmap(m_mapping);
}

// Pages written through a shared mapping are the file cache's own pages, marked dirty as they are
// written: the file's flush finds them without help.
bool MappedOutput::flush()
{
    return ok();
}
