#pragma once

#include "platform/base/NativeString.h"
#include "platform/files/FileStamp.h"

#include <QString>

#include <optional>

// The Qt face of the OS layer's paths: the one conversion between Qt's paths and the form the
// Qt-free primitives take (UTF-16 with backslashes on Windows, the locale's bytes elsewhere), and
// the looks at an entry the rest of the updater takes by a Qt path.
namespace qtos {

os::NativeString nativePath(const QString &path);
// Text that is no path (an argument, a URL), in the native form as it is.
os::NativeString nativeText(const QString &text);
QString fromNativeText(const os::NativeString &text);

// True when anything stands at path, a link to nothing included (which QFileInfo::exists misses).
bool entryExists(const QString &path);

// os::fileStamp for a Qt path: the entry itself, never what a link names.
std::optional<os::FileStamp> stampOf(const QString &localPath);

} // namespace qtos
