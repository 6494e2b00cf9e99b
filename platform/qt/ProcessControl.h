#pragma once

#include "platform/base/SystemError.h"
#include "platform/process/OsProcess.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace qtos {

// The host's processes, told apart by the file they run: another installation's copy of the same
// program, an unrelated program of the same name, or the program a link points to elsewhere is
// never touched.

// A program resolved to the file its processes run.
struct Program {
    QString path;         // as given
    QString resolved;     // every link resolved; for a file that is gone, its folder's and its name
    os::ProgramFile file; // what its processes run
    QString refusal;      // why it is neither to be ended nor started; empty when it may be
    explicit operator bool() const { return refusal.isEmpty(); }
};

// The program at programPath. With folder (a canonical path), it must be a file of that folder: a
// link on the way is followed only to a regular file inside it, and one that leads elsewhere or
// to nothing is refused.
Program resolveProgram(const QString &programPath, const QString &folder = QString());

// Ends every running process, except the calling one, that runs program, without waiting for them
// to exit. A process whose executable cannot be read is not ended, nor is anything for a refused
// program. Returns how many were ended; nothing when the process list cannot be read.
std::optional<int> terminateProgramProcesses(const Program &program);
std::optional<int> terminateProgramProcesses(const QString &programPath);

// A process that holds files of an installation.
struct Holder {
    os::ProcessId pid = 0;
    QString name;          // its executable's file name
    bool runsHost = false; // it runs the host program
};

// What holds an installation's file: its path relative to the installation, or (where the system
// names the identity of what a process maps) its device and inode, which another name of the file
// (a hard link from elsewhere) shares.
struct HeldFiles {
    std::function<bool(const QString &relative)> byPath;
    std::function<bool(std::uint64_t device, std::uint64_t inode)> byIdentity;
};

// Every process other than the calling one that runs host or, of the calling user's, maps a file
// below folder (a canonical path) that held names by its path, or a file anywhere that it names by
// its identity (no held: the host's alone): the host's processes first. Nothing when the process
// list cannot be read.
std::optional<std::vector<Holder>> processesHolding(const Program &host, const QString &folder,
                                                    const std::optional<HeldFiles> &held);

// Asks each to end (os::askProcessToEnd), and only one that cannot be asked (on Windows, a program
// without a window) is ended at once; how many were asked or ended.
int askToEnd(const std::vector<os::ProcessId> &pids);
// Ends each at once; how many were ended.
int endAtOnce(const std::vector<os::ProcessId> &pids);
// Those of pids that still run (a process that waits only to be reaped does not).
std::vector<os::ProcessId> stillRunning(const std::vector<os::ProcessId> &pids);

// True when a process other than the calling one runs program, or when the process list cannot be
// read; false for a refused program.
bool isProgramRunning(const Program &program);
bool isProgramRunning(const QString &programPath);

// Starts the program at path, exactly as given, with no arguments, inheriting no handle, the
// caller's environment and working directory; does not wait. Fails with the system's error.
os::Status launchProgram(const QString &path);

} // namespace qtos
