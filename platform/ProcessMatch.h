#pragma once

#include <QString>

// True when a process's executable file name is the given name: whole strings, letter case
// ignored, nothing trimmed or stripped, no extension added.
bool matchesExecutableName(const QString &processExeName, const QString &name);
