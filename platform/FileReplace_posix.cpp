#include "platform/FileReplace.h"

#include <QFile>

#include <cstdio>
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
