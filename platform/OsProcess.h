#pragma once

// Operating-system primitives for process control, free of Qt so that the Windows build of this
// layer compiles and runs on its own. One implementation file per system.

#include "platform/NativeString.h"
#include "platform/SystemError.h"

#include <vector>

namespace os {

using ProcessId = unsigned long;

struct ProcessEntry {
    ProcessId pid = 0;
    NativeString exeName; // the executable's file name, without directory
    // The executable's full path as the system resolved it when the process started (a file
    // replaced or deleted since keeps its path); empty when it cannot be read.
    NativeString exePath;
};

// Fills out with every running process the system lists, in the system's order, leaving out
// processes that have ended and wait only to be reaped; false when the process list cannot be read
// at all.
bool listProcesses(std::vector<ProcessEntry> &out);

// Ends the process at once, without waiting for it to exit; false when it cannot be ended.
bool endProcess(ProcessId pid);

// Starts the program at path, exactly as given, with no arguments, the environment the caller
// received and its working directory, inheriting no handle; does not wait. Fails with the
// system's error when it cannot be started.
Status startProgram(const NativeString &path);

ProcessId currentProcessId();

} // namespace os
