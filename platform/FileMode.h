#pragma once

#include <QString>

// Permission bits, on the systems that have them (Windows has none: every call is a no-op there).

// The permission bits (07777) of the regular file at path, not following a link; -1 for anything
// else, and always on Windows.
int regularFileMode(const QString &path);

// Sets the permission bits of the file at path; true when they are set, and always on Windows.
bool setFileMode(const QString &path, int mode);
