#include "platform/FileReplace.h"

#include <QDir>
#include <QFile>

#include <io.h>

#include <windows.h>

namespace {

std::wstring nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

} // namespace

bool replaceFile(const QString &source, const QString &target)
{
    return MoveFileExW(nativePath(source).c_str(), nativePath(target).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool hardLink(const QString &existing, const QString &newPath)
{
    return CreateHardLinkW(nativePath(newPath).c_str(), nativePath(existing).c_str(), nullptr) != 0;
}

bool flushToDisk(QFile &file)
{
    return file.flush() &&
           FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(file.handle()))) != 0;
}

void startWriteback(QFile &, qint64, qint64)
{
    // Windows writes back on its own schedule; FlushFileBuffers does the rest.
}
