#include "platform/MappedOutput.h"

#include <QFile>

#include <windows.h>

// Setting the end of a file allocates its clusters on NTFS: writes through the view that follow
// cannot run out of space.
bool MappedOutput::reserve(QFile &file, qint64 length)
{
    return file.resize(length);
}

// A view's dirty pages reach the file only through FlushViewOfFile; FlushFileBuffers after it
// then writes them through to the device.
bool MappedOutput::flushView(uchar *mapping, qint64 length)
{
    return ::FlushViewOfFile(mapping, SIZE_T(length)) != 0;
}
