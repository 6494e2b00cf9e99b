#include "platform/ProcessControl.h"

#include "platform/NativePath.h"
#include "platform/OsProcess.h"

bool matchesExecutableName(const QString &processExeName, const QString &name)
{
    return QString::compare(processExeName, name, Qt::CaseInsensitive) == 0;
}

namespace {

// The processes other than the calling one whose executable file name is exeName; false when
// the process list cannot be read. The updater itself is never among them: ending it in the
// middle of an update would leave it half-done.
bool processesNamed(const QString &exeName, std::vector<os::ProcessId> &found)
{
    std::vector<os::ProcessEntry> processes;
    if (!os::listProcesses(processes))
        return false;
    const os::ProcessId self = os::currentProcessId();
    for (const os::ProcessEntry &process : processes) {
        if (process.pid != self &&
            matchesExecutableName(os::fromNativeText(process.exeName), exeName))
            found.push_back(process.pid);
    }
    return true;
}

} // namespace

bool terminateProcessesByName(const QString &exeName, int *ended)
{
    std::vector<os::ProcessId> found;
    if (!processesNamed(exeName, found))
        return false;
    int count = 0;
    for (const os::ProcessId pid : found)
        count += os::endProcess(pid) ? 1 : 0;
    if (ended)
        *ended = count;
    return true;
}

bool isProcessRunning(const QString &exeName)
{
    std::vector<os::ProcessId> found;
    return !processesNamed(exeName, found) || !found.empty();
}

bool launchProgram(const QString &path)
{
    return os::startProgram(os::nativePath(path));
}
