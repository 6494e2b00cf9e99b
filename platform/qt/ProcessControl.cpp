#include "platform/qt/ProcessControl.h"

#include "platform/qt/Paths.h"

#include <QDir>
#include <QFileInfo>

namespace qtos {

namespace {

bool isInside(const QString &path, const QString &folder)
{
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
#ifdef _WIN32
    return path.startsWith(prefix, Qt::CaseInsensitive);
#else
    return path.startsWith(prefix);
#endif
}

// The processes other than the calling one that run program; false when the process list cannot
// be read. The updater itself is never among them: ending it in the middle of an update would
// leave it half-done.
bool processesOf(const Program &program, std::vector<os::ProcessId> &found)
{
    std::vector<os::ProcessEntry> processes;
    if (!os::listProcesses(processes))
        return false;
    if (program.path.isEmpty() || !program)
        return true;
    const os::ProcessId self = os::currentProcessId();
    for (const os::ProcessEntry &process : processes) {
        if (process.pid != self && os::runsProgram(process, program.file))
            found.push_back(process.pid);
    }
    return true;
}

} // namespace

Program resolveProgram(const QString &programPath, const QString &folder)
{
    Program program;
    program.path = programPath;
    if (programPath.isEmpty())
        return program;
    const QFileInfo info(programPath);
    const QString canonical = info.canonicalFilePath();
    if (!canonical.isEmpty()) {
        program.resolved = canonical;
    } else {
        const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
        program.resolved =
            (parent.isEmpty() ? info.absolutePath() : parent) + QLatin1Char('/') + info.fileName();
    }
    if (!folder.isEmpty()) {
        if (info.isSymLink() && canonical.isEmpty())
            program.refusal = QStringLiteral("%1 is a link to %2, which does not exist")
                                  .arg(programPath, info.symLinkTarget());
        else if (!isInside(program.resolved, folder))
            program.refusal = QStringLiteral("%1 leads to %2, outside %3")
                                  .arg(programPath, program.resolved, folder);
        else if (!canonical.isEmpty() && !QFileInfo(canonical).isFile())
            program.refusal = QStringLiteral("%1 leads to %2, which is not a regular file")
                                  .arg(programPath, canonical);
    }
    if (program)
        program.file = os::identifyProgram(nativePath(program.resolved));
    return program;
}

// Does end to each process that runs program; how many it did it to.
template <typename End> std::optional<int> endEach(const Program &program, const End &end)
{
    std::vector<os::ProcessId> found;
    if (!processesOf(program, found))
        return std::nullopt;
    int count = 0;
    for (const os::ProcessId pid : found)
        count += end(pid) ? 1 : 0;
    return count;
}

std::optional<int> terminateProgramProcesses(const Program &program)
{
    return endEach(program, os::endProcess);
}

std::optional<int> askProgramProcessesToEnd(const Program &program)
{
    return endEach(
        program, [](os::ProcessId pid) { return os::askProcessToEnd(pid) || os::endProcess(pid); });
}

std::optional<int> terminateProgramProcesses(const QString &programPath)
{
    return terminateProgramProcesses(resolveProgram(programPath));
}

bool isProgramRunning(const Program &program)
{
    std::vector<os::ProcessId> found;
    return !processesOf(program, found) || !found.empty();
}

bool isProgramRunning(const QString &programPath)
{
    return isProgramRunning(resolveProgram(programPath));
}

os::Status launchProgram(const QString &path)
{
    return os::startProgram(qtos::nativePath(path));
}

} // namespace qtos
