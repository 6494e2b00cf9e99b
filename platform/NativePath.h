#pragma once

#include "platform/NativeString.h"

#include <QDir>
#include <QFile>
#include <QString>

// The one conversion between Qt's paths and the form the Qt-free primitives take: UTF-16 with
// backslashes on Windows, the locale's bytes elsewhere.
namespace os {

inline NativeString nativePath(const QString &path)
{
#ifdef _WIN32
    return QDir::toNativeSeparators(path).toStdWString();
#else
    return QFile::encodeName(path).toStdString();
#endif
}

inline QString fromNativeText(const NativeString &text)
{
#ifdef _WIN32
    return QString::fromStdWString(text);
#else
    return QFile::decodeName(QByteArray::fromStdString(text));
#endif
}

} // namespace os
