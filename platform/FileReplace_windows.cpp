#include "platform/FileReplace.h"
#include "platform/UniqueHandle_windows.h"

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

bool keepAside(const QString &target, const QString &backup)
{
    return MoveFileExW(nativePath(target).c_str(), nativePath(backup).c_str(),
                       MOVEFILE_WRITE_THROUGH) != 0;
}

bool flushDirectory(const QString &dirPath)
{
    // A directory opens only with backup semantics, and flushes only when opened for writing.
    const HANDLE raw = CreateFileW(nativePath(dirPath).c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (raw == INVALID_HANDLE_VALUE)
        return false;
    const os::UniqueHandle dir(raw);
    return FlushFileBuffers(dir.get()) != 0;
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
