#include "platform/ProcessControl.h"

#include "platform/NativePath.h"
#include "platform/OsProcess.h"

bool matchesExecutableName(const QString &processExeName, const QString &name)
{
    return QString::compare(processExeName, name, Qt::CaseInsensitive) == 0;
}

bool terminateProcessesByName(const QString &exeName)
{
    std::vector<os::ProcessEntry> processes;
    if (!os::listProcesses(processes))
        return false;
    // Ending the updater itself in the middle of an update would leave it half-done.
    const os::ProcessId self = os::currentProcessId();
    for (const os::ProcessEntry &process : processes) {
        if (process.pid != self &&
            matchesExecutableName(os::fromNativeText(process.exeName), exeName))
            os::endProcess(process.pid);
    }
    return true;
}

bool isProcessRunning(const QString &exeName)
{
    std::vector<os::ProcessEntry> processes;
    if (!os::listProcesses(processes))
        return true;
    const os::ProcessId self = os::currentProcessId();
    for (const os::ProcessEntry &process : processes) {
        if (process.pid != self &&
            matchesExecutableName(os::fromNativeText(process.exeName), exeName))
            return true;
    }
    return false;
}

bool launchProgram(const QString &path)
{
    return os::startProgram(os::nativePath(path));
}
