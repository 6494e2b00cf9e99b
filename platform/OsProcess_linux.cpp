#include "platform/OsProcess.h"

#include "platform/OwnEnvironment.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

namespace os {
namespace {

struct DirCloser {
    void operator()(DIR *dir) const { closedir(dir); }
};

bool isPid(const char *name)
{
    if (*name == '\0')
        return false;
    for (const char *c = name; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

// The target of /proc/PID/exe and its base name; once the updater has replaced a running
// binary, the kernel appends " (deleted)" to the link, which is not part of the path.
bool exePath(const std::string &procDir, NativeString &path, NativeString &name)
{
    char target[4096];
    const ssize_t length = readlink((procDir + "/exe").c_str(), target, sizeof target);
    if (length <= 0 || size_t(length) >= sizeof target)
        return false;
    path.assign(target, size_t(length));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.erase(path.size() - deleted.size());
    name = path.substr(path.rfind('/') + 1);
    return true;
}

// The kernel's short name, where the executable link cannot be read.
bool commName(const std::string &procDir, NativeString &name)
{
    std::ifstream comm(procDir + "/comm");
    return bool(std::getline(comm, name));
}

// A zombie has ended: it holds no file and maps no image, and only its parent's wait remains.
// Its state letter follows the command name, which may itself hold ") ".
bool isZombie(const std::string &procDir)
{
    std::ifstream stat(procDir + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return true; // gone while it was being read
    const std::string::size_type close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

} // namespace

bool listProcesses(std::vector<ProcessEntry> &out)
{
    const std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
    if (!proc)
        return false;
    while (const dirent *entry = readdir(proc.get())) {
        if (!isPid(entry->d_name))
            continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        ProcessEntry process;
        process.pid = std::strtoul(entry->d_name, nullptr, 10);
        // A process without a readable executable link may be a zombie, which is no longer there.
        if (exePath(dir, process.exePath, process.exeName) ||
            (!isZombie(dir) && commName(dir, process.exeName)))
            out.push_back(process);
    }
    return true;
}

// SIGKILL is the counterpart of an immediate termination; unlike that, it cannot choose the exit
// status: the process ends "killed by signal 9", not with status 0.
bool endProcess(ProcessId pid)
{
    return kill(pid_t(pid), SIGKILL) == 0;
}

Status startProgram(const NativeString &path)
{
    SpawnActions files;
    // Nothing of the updater's reaches the program: a pipe the ended host left behind could
    // otherwise end the new one with SIGPIPE.
    if (posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0) != 0 ||
        posix_spawn_file_actions_addclosefrom_np(&files.actions, 3) != 0)
        return Status::failed(ENOMEM);

    SpawnAttributes attributes;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Its own session, so it outlives the updater and its terminal; default signal handling.
    if (posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSID |
                                                             POSIX_SPAWN_SETSIGDEF |
                                                             POSIX_SPAWN_SETSIGMASK) != 0 ||
        posix_spawnattr_setsigdefault(&attributes.attributes, &all) != 0 ||
        posix_spawnattr_setsigmask(&attributes.attributes, &none) != 0)
        return Status::failed(ENOMEM);

    std::string program = path;
    char *argv[] = {program.data(), nullptr};
    // What the host gave the updater, not the settings the updater made for its own window.
    std::vector<char *> environment = receivedEnvironment();
    pid_t pid = 0;
    // Returns its error; exec's own failure (a missing file) is told here too.
    const int spawned = posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attributes,
                                    argv, environment.data());
    return spawned == 0 ? Status() : Status::failed(spawned);
}

ProcessId currentProcessId()
{
    return ProcessId(getpid());
}

} // namespace os
