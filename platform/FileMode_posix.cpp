/*
 * Reads and sets permission bits through lstat and chmod, on paths in Qt's file name encoding.
 */
#include "platform/FileMode.h"

#include <QFile>

#include <sys/stat.h>

int regularFileMode(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return int(st.st_mode & 07777);
}

bool setFileMode(const QString &path, int mode)
{
    // Unlike lstat above, chmod follows a link and changes the file it points to.
    return ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}
