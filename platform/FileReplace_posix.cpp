/*
 * Pushes an open file's data towards the device through its descriptor.
 */
#include "platform/FileReplace.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

bool flushToDisk(QFile &file)
{
    // flush() comes first because fdatasync covers only what has left QFile's own buffer for the
    // kernel.
    return file.flush() && ::fdatasync(file.handle()) == 0;
}

// Only a hint, so its result is ignored; durability comes from flushToDisk.
void startWriteback(QFile &file, qint64 offset, qint64 length)
{
#ifdef __linux__
    ::sync_file_range(file.handle(), offset, length, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}
