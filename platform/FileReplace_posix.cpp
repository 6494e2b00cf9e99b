#include "platform/FileReplace.h"

#include <QFile>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

bool replaceFile(const QString &source, const QString &target)
{
    return std::rename(QFile::encodeName(source).constData(),
                       QFile::encodeName(target).constData()) == 0;
}

bool hardLink(const QString &existing, const QString &newPath)
{
    return ::link(QFile::encodeName(existing).constData(),
                  QFile::encodeName(newPath).constData()) == 0;
}

bool flushToDisk(QFile &file)
{
    return file.flush() && ::fdatasync(file.handle()) == 0;
}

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
