#pragma once

// Operating-system primitives for process control, free of Qt so that the Windows build of this
// layer compiles and runs on its own. One implementation file per system.

#include "platform/base/NativeString.h"
#include "platform/base/SystemError.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace os {

using ProcessId = unsigned long;

struct ProcessEntry {
    ProcessId pid = 0;
    NativeString exeName; // the executable's file name, without directory
    // The executable's full path as the system resolved it when the process started (a file
    // replaced or deleted since keeps its path); empty when it cannot be read.
    NativeString exePath;
    // Linux: the file the process runs, as its /proc/PID/exe resolves (0 and 0 when unknown), and
    // whether that file has been replaced or deleted since it started.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool exeGone = false;
};

// The file a program runs from, as processes are matched against it.
struct ProgramFile {
    NativeString path; // where it is (every link resolved), or was, for a file that is gone
    bool exists = false;
    std::uint64_t device = 0; // POSIX: of the file now at path
    std::uint64_t inode = 0;
    NativeString finalPath; // Windows: the path the system resolves the open file to
};

// The file at resolvedPath (its links already resolved), taken as a program's.
ProgramFile identifyProgram(const NativeString &resolvedPath);

// True when the process runs program: on Linux the same file (device and inode), or, once the
// file it started from is gone, one that was at program's path; on Windows the same path after
// the system resolves both, in any letter case.
bool runsProgram(const ProcessEntry &process, const ProgramFile &program);

// Every running process the system lists, in the system's order, leaving out processes that have
// ended and wait only to be reaped; none when the process list cannot be read at all.
std::optional<std::vector<ProcessEntry>> listProcesses();

// A file a process maps: the path the system names (Linux: without the " (deleted)" of a file
// removed or replaced since) and, where the system tells, the identity of the file mapped, which
// holds whatever name it is reached by (0 where it does not: Windows).
struct MappedFile {
    NativeString path;
    std::uint64_t device = 0; // st_dev's form: the map entry's major:minor
    std::uint64_t inode = 0;
};

// The files a process maps, its executable and shared libraries (DLLs) among them, each once;
// none when they cannot be read, and on Linux for a process of another user, which is not the
// caller's to close.
std::optional<std::vector<MappedFile>> mappedFiles(ProcessId pid);

// Asks the process to end, as a logout or a window's close button would, without waiting: SIGTERM
// on Linux, which a program may handle to save its work; WM_CLOSE to each of its top-level
// windows on Windows (a program without one is not asked). False when it could not be asked.
bool askProcessToEnd(ProcessId pid);

// Ends the process at once, without waiting for it to exit; false when it cannot be ended.
bool endProcess(ProcessId pid);

// Starts the program at path, exactly as given, with arguments (none for a host), the environment
// the caller received and its working directory, in a session of its own so that it outlives the
// caller, inheriting no handle but standard error where that is a terminal or a file; does not
// wait. Fails with the system's error when it cannot be started.
Status startProgram(const NativeString &path, const std::vector<NativeString> &arguments = {});

// Waits until every process of pids has ended, stop became true or the deadline (where given)
// passed, without a busy loop (Linux: a pidfd of each, where the kernel has them, else a look
// every 500 ms; Windows: their handles, 64 to a wait); stop is looked at every 100 ms. Returns
// those still running then: none once they have all ended. A pid that names no process has ended,
// and so has one that only waits to be reaped (where the kernel gives pidfds).
std::vector<ProcessId>
waitForExits(const std::vector<ProcessId> &pids, const std::atomic<bool> &stop,
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

ProcessId currentProcessId();

// The files the calling process runs from: its executable and every shared library (DLL) it has
// loaded, each once; empty where they cannot be listed. A file of these is never removed by an
// update.
std::vector<NativeString> ownImageFiles();

} // namespace os
