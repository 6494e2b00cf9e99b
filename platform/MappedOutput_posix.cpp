#include "platform/MappedOutput.h"

#include <QFile>

#include <fcntl.h>

// Blocks, not a sparse length: a page the disk cannot take would raise SIGBUS when written. Asking
// QFile for the size then makes it look again; it would otherwise map with the length it saw
// before (and warn that the mapping runs past the end).
bool MappedOutput::reserve(QFile &file, qint64 length)
{
    return ::posix_fallocate(file.handle(), 0, length) == 0 && file.size() == length;
}

// Pages written through a shared mapping are the file cache's own pages, marked dirty as they are
// written: the file's flush finds them without help.
bool MappedOutput::flushView(uchar *, qint64)
{
    return true;
}
