#include "platform/FileReplace.h"

#include <QDir>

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
