#pragma once

#include <QString>

// True when a process's executable file name is the given name: whole strings, letter case
// ignored, nothing trimmed or stripped, no extension added.
bool matchesExecutableName(const QString &processExeName, const QString &name);

// Ends every running process whose executable file name equals exeName (letter case ignored),
// except the calling process itself, without waiting for them to exit. True when the process list
// could be read, whether or not anything matched or could be ended; ended (when given) gets how
// many were.
bool terminateProcessesByName(const QString &exeName, int *ended = nullptr);

// True when a process other than the calling one runs with the executable file name exeName
// (letter case ignored), or when the process list cannot be read.
bool isProcessRunning(const QString &exeName);

// Starts the program at path, exactly as given, with no arguments, inheriting no handle, the
// caller's environment and working directory; does not wait. True when the program started.
bool launchProgram(const QString &path);
