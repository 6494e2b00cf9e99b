#include "platform/FileReplace.h"

#include <QFile>

#include <io.h>

#include <windows.h>

bool flushToDisk(QFile &file)
{
    return file.flush() &&
           FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()))) != 0;
}

void startWriteback(QFile &, qint64, qint64)
{
    // Windows writes back on its own schedule; FlushFileBuffers does the rest.
}
