#include "platform/MappedOutput.h"

#include <QFile>

#include <fcntl.h>

// Blocks, not a sparse length: a page the disk cannot take would raise SIGBUS when written.
bool MappedOutput::reserve(QFile &file, qint64 length)
{
    return ::posix_fallocate(file.handle(), 0, length) == 0;
}

// Pages written through a shared mapping are the file cache's own pages, marked dirty as they are
// written: the file's flush finds them without help.
bool MappedOutput::flushView(uchar *, qint64)
{
    return true;
}
