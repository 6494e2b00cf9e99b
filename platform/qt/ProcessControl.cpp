#include "platform/qt/ProcessControl.h"

#include "platform/OsProcess.h"
#include "platform/qt/Paths.h"

#include <QDir>
#include <QFileInfo>

namespace qtos {

QString resolvedProgramPath(const QString &programPath)
{
    const QFileInfo program(programPath);
    const QString canonical = program.canonicalFilePath();
    if (!canonical.isEmpty())
        return canonical;
    const QString folder = QFileInfo(program.absolutePath()).canonicalFilePath();
    return (folder.isEmpty() ? program.absolutePath() : folder) + QLatin1Char('/') +
           program.fileName();
}

bool isSameProgram(const QString &processExePath, const QString &resolvedPath)
{
    if (processExePath.isEmpty())
        return false;
#ifdef _WIN32
    return QString::compare(QDir::fromNativeSeparators(processExePath),
                            QDir::fromNativeSeparators(resolvedPath), Qt::CaseInsensitive) == 0;
#else
    return processExePath == resolvedPath;
#endif
}

namespace {

// The processes other than the calling one that run the program at programPath; false when the
// process list cannot be read. The updater itself is never among them: ending it in the middle of
// an update would leave it half-done.
bool processesOf(const QString &programPath, std::vector<os::ProcessId> &found)
{
    std::vector<os::ProcessEntry> processes;
    if (!os::listProcesses(processes))
        return false;
    if (programPath.isEmpty())
        return true;
    const QString resolved = resolvedProgramPath(programPath);
    const os::ProcessId self = os::currentProcessId();
    for (const os::ProcessEntry &process : processes) {
        if (process.pid != self && isSameProgram(qtos::fromNativeText(process.exePath), resolved))
            found.push_back(process.pid);
    }
    return true;
}

} // namespace

std::optional<int> terminateProgramProcesses(const QString &programPath)
{
    std::vector<os::ProcessId> found;
    if (!processesOf(programPath, found))
        return std::nullopt;
    int count = 0;
    for (const os::ProcessId pid : found)
        count += os::endProcess(pid) ? 1 : 0;
    return count;
}

bool isProgramRunning(const QString &programPath)
{
    std::vector<os::ProcessId> found;
    return !processesOf(programPath, found) || !found.empty();
}

os::Status launchProgram(const QString &path)
{
    return os::startProgram(qtos::nativePath(path));
}

} // namespace qtos
