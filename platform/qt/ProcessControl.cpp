#include "platform/qt/ProcessControl.h"

#include "platform/qt/Paths.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace qtos {

namespace {

bool isInside(const QString &path, const QString &folder)
{
    // The closing slash keeps siblings out: "/opt/app2/tool" starts with "/opt/app" but not with
    // "/opt/app/".
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
#ifdef _WIN32
    return path.startsWith(prefix, Qt::CaseInsensitive);
#else
    return path.startsWith(prefix);
#endif
}

// The processes other than the calling one that run program; none when the process list cannot
// be read. The updater itself is never among them: ending it in the middle of an update would
// leave it half-done.
std::optional<std::vector<os::ProcessId>> processesOf(const Program &program)
{
    const std::optional<std::vector<os::ProcessEntry>> processes = os::listProcesses();
    if (!processes)
        return std::nullopt;
    std::vector<os::ProcessId> found;
    if (program.path.isEmpty() || !program)
        return found;
    const os::ProcessId self = os::currentProcessId();
    for (const os::ProcessEntry &process : *processes) {
        if (process.pid != self && os::runsProgram(process, program.file))
            found.push_back(process.pid);
    }
    return found;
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
        // A missing file has no canonical path, so its folder is resolved instead: with /opt/link
        // leading to /opt/app, /opt/link/tool becomes /opt/app/tool.
        const QString parent = QFileInfo(info.absolutePath()).canonicalFilePath();
        program.resolved =
            (parent.isEmpty() ? info.absolutePath() : parent) + QLatin1Char('/') + info.fileName();
    }
    if (!folder.isEmpty()) {
        // Tested first, because a dangling link resolves to its own folder and name and could pass
        // as inside. A file that is merely missing is not refused.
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

std::optional<int> terminateProgramProcesses(const Program &program)
{
    const std::optional<std::vector<os::ProcessId>> found = processesOf(program);
    if (!found)
        return std::nullopt;
    int count = 0;
    for (const os::ProcessId pid : *found)
        count += os::endProcess(pid) ? 1 : 0;
    return count;
}

namespace {

// Asked politely; only one that cannot be asked (on Windows, a program without a window) is ended
// at once.
bool askOrEnd(os::ProcessId pid)
{
    return os::askProcessToEnd(pid) || os::endProcess(pid);
}

} // namespace

std::optional<std::vector<Holder>> processesHolding(const Program &host, const QString &folder,
                                                    const std::optional<HeldFiles> &held)
{
    const bool hostGiven = host && !host.path.isEmpty();
    if (!hostGiven && !held)
        return std::vector<Holder>();
    const std::optional<std::vector<os::ProcessEntry>> processes = os::listProcesses();
    if (!processes)
        return std::nullopt;
    const os::ProcessId self = os::currentProcessId();
    std::vector<Holder> hosts, others;
    for (const os::ProcessEntry &process : *processes) {
        if (process.pid == self)
            continue;
        const QString name = fromNativeText(process.exeName);
        if (hostGiven && os::runsProgram(process, host.file)) {
            hosts.push_back({process.pid, name, true});
            continue;
        }
        const std::optional<std::vector<os::MappedFile>> mapped =
            held ? os::mappedFiles(process.pid) : std::nullopt;
        if (!mapped)
            continue;
        const bool holds = std::any_of(mapped->begin(), mapped->end(), [&](const auto &file) {
            const QString path = QDir::fromNativeSeparators(fromNativeText(file.path));
            if (isInside(path, folder) && held->byPath(path.mid(folder.size() + 1)))
                return true;
            return file.inode != 0 && held->byIdentity && held->byIdentity(file.device, file.inode);
        });
        if (holds)
            others.push_back({process.pid, name, false});
    }
    hosts.insert(hosts.end(), others.begin(), others.end());
    return hosts;
}

int askToEnd(const std::vector<os::ProcessId> &pids)
{
    return int(std::count_if(pids.begin(), pids.end(), askOrEnd));
}

int endAtOnce(const std::vector<os::ProcessId> &pids)
{
    return int(std::count_if(pids.begin(), pids.end(), os::endProcess));
}

std::vector<os::ProcessId> stillRunning(const std::vector<os::ProcessId> &pids)
{
    const std::optional<std::vector<os::ProcessEntry>> processes = os::listProcesses();
    if (!processes)
        return pids;
    std::vector<os::ProcessId> running;
    for (const os::ProcessId pid : pids) {
        if (std::any_of(processes->begin(), processes->end(),
                        [pid](const os::ProcessEntry &process) { return process.pid == pid; }))
            running.push_back(pid);
    }
    return running;
}

std::optional<int> terminateProgramProcesses(const QString &programPath)
{
    return terminateProgramProcesses(resolveProgram(programPath));
}

bool isProgramRunning(const Program &program)
{
    const std::optional<std::vector<os::ProcessId>> found = processesOf(program);
    return !found || !found->empty();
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
