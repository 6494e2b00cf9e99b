#include "platform/qt/Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace qtos {

os::NativeString nativePath(const QString &path)
{
#ifdef _WIN32
    return QDir::toNativeSeparators(path).toStdWString();
#else
    return QFile::encodeName(path).toStdString();
#endif
}

os::NativeString nativeText(const QString &text)
{
#ifdef _WIN32
    return text.toStdWString();
#else
    return QFile::encodeName(text).toStdString();
#endif
}

QString fromNativeText(const os::NativeString &text)
{
#ifdef _WIN32
    return QString::fromStdWString(text);
#else
    return QFile::decodeName(QByteArray::fromStdString(text));
#endif
}

bool entryExists(const QString &path)
{
    const QFileInfo info(path);
    // exists() follows a link to its target, so a dangling link needs the second test.
    return info.exists() || info.isSymLink();
}

std::optional<os::FileStamp> stampOf(const QString &localPath)
{
    return os::fileStamp(nativePath(localPath));
}

} // namespace qtos
