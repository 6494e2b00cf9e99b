#pragma once

#include "platform/SystemError.h"

#include <QString>

#include <optional>

namespace qtos {

// The host's processes, told apart by the file they run: another installation's copy of the same
// program, or an unrelated program of the same name, is never touched.

// The path a process's executable must have to be the program at programPath: the program's
// canonical path, or, when the file is gone (replaced while it ran), its canonical folder and
// its name.
QString resolvedProgramPath(const QString &programPath);

// True when a process's executable path (as the system reports it) is resolvedPath: exactly on
// Linux, ignoring letter case and the kind of slash on Windows.
bool isSameProgram(const QString &processExePath, const QString &resolvedPath);

// Ends every running process, except the calling one, whose executable is the program at
// programPath, without waiting for them to exit. A process whose executable cannot be read is
// not ended. Returns how many were ended; nothing when the process list cannot be read.
std::optional<int> terminateProgramProcesses(const QString &programPath);

// True when a process other than the calling one runs the program at programPath, or when the
// process list cannot be read.
bool isProgramRunning(const QString &programPath);

// Starts the program at path, exactly as given, with no arguments, inheriting no handle, the
// caller's environment and working directory; does not wait. Fails with the system's error.
os::Status launchProgram(const QString &path);

} // namespace qtos
