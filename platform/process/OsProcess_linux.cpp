#include "platform/process/OsProcess.h"

#include "platform/process/OwnEnvironment.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// The target of /proc/PID/exe, its base name and the file it is; once the updater has replaced a
// running binary, the kernel appends " (deleted)" to the link, which is not part of the path.
bool readExe(const std::string &procDir, ProcessEntry &process)
{
    const std::string link = procDir + "/exe";
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || size_t(length) >= sizeof target)
        return false;
    NativeString &path = process.exePath;
    path.assign(target, size_t(length));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.erase(path.size() - deleted.size());
        process.exeGone = true;
    }
    process.exeName = path.substr(path.rfind('/') + 1);
    // The link leads to the very file the process runs, even one deleted since.
    struct stat file {};
    if (stat(link.c_str(), &file) == 0) {
        process.device = std::uint64_t(file.st_dev);
        process.inode = std::uint64_t(file.st_ino);
    }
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

std::optional<std::vector<ProcessEntry>> listProcesses()
{
    const std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
    if (!proc)
        return std::nullopt;
    std::vector<ProcessEntry> out;
    while (const dirent *entry = readdir(proc.get())) {
        if (!isPid(entry->d_name))
            continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        ProcessEntry process;
        process.pid = std::strtoul(entry->d_name, nullptr, 10);
        // A process without a readable executable link may be a zombie, which is no longer there.
        if (readExe(dir, process) || (!isZombie(dir) && commName(dir, process.exeName)))
            out.push_back(process);
    }
    return out;
}

ProgramFile identifyProgram(const NativeString &resolvedPath)
{
    ProgramFile program;
    program.path = resolvedPath;
    struct stat file {};
    if (stat(resolvedPath.c_str(), &file) == 0 && S_ISREG(file.st_mode)) {
        program.exists = true;
        program.device = std::uint64_t(file.st_dev);
        program.inode = std::uint64_t(file.st_ino);
    }
    return program;
}

bool runsProgram(const ProcessEntry &process, const ProgramFile &program)
{
    if (program.exists && process.inode != 0 && process.device == program.device &&
        process.inode == program.inode)
        return true;
    // Its file was replaced (by an update) or deleted since it started, where the host is now.
    return process.exeGone && !process.exePath.empty() && process.exePath == program.path;
}

std::optional<std::vector<MappedFile>> mappedFiles(ProcessId pid)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    struct stat owner {};
    if (stat(dir.c_str(), &owner) != 0 || owner.st_uid != geteuid())
        return std::nullopt;
    std::ifstream maps(dir + "/maps");
    if (!maps)
        return std::nullopt;
    std::vector<MappedFile> out;
    // Address range, rights, offset, device (major:minor, hex), inode, then the path of a file
    // mapping; many mappings of one file follow each other.
    const std::string deleted = " (deleted)";
    std::string line;
    while (std::getline(maps, line)) {
        const std::string::size_type slash = line.find(" /");
        if (slash == std::string::npos)
            continue;
        MappedFile file;
        file.path = line.substr(line.find_first_not_of(' ', slash));
        if (file.path.size() > deleted.size() &&
            file.path.compare(file.path.size() - deleted.size(), deleted.size(), deleted) == 0)
            file.path.erase(file.path.size() - deleted.size());
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3) {
            file.device = std::uint64_t(makedev(major, minor));
            file.inode = std::uint64_t(inode);
        }
        if (std::none_of(out.begin(), out.end(),
                         [&](const MappedFile &seen) { return seen.path == file.path; }))
            out.push_back(std::move(file));
    }
    return out;
}

bool askProcessToEnd(ProcessId pid)
{
    return kill(pid_t(pid), SIGTERM) == 0;
}

// SIGKILL is the counterpart of an immediate termination; unlike that, it cannot choose the exit
// status: the process ends "killed by signal 9", not with status 0.
bool endProcess(ProcessId pid)
{
    return kill(pid_t(pid), SIGKILL) == 0;
}

Status startProgram(const NativeString &path, const std::vector<NativeString> &arguments)
{
    SpawnActions files;
    // Nothing else of the updater's reaches the program: a pipe the ended host left behind could
    // end the new one with SIGPIPE. Standard error stays where a person reads it, a terminal or a
    // file (a host's own log), which neither blocks nor breaks.
    struct stat error {};
    const bool keepError = fstat(2, &error) == 0 && (S_ISREG(error.st_mode) || isatty(2) == 1);
    if (posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
        posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0) != 0 ||
        (!keepError &&
         posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0) != 0) ||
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
    std::vector<std::string> words = arguments;
    std::vector<char *> argv{program.data()};
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    // What the host gave the updater, not the settings the updater made for its own window.
    std::vector<char *> environment = receivedEnvironment();
    pid_t pid = 0;
    // Returns its error; exec's own failure (a missing file) is told here too.
    const int spawned = posix_spawn(&pid, program.c_str(), &files.actions, &attributes.attributes,
                                    argv.data(), environment.data());
    return spawned == 0 ? Status::ok() : Status::failed(spawned);
}

std::vector<ProcessId> waitForExits(const std::vector<ProcessId> &pids,
                                    const std::atomic<bool> &stop,
                                    std::optional<std::chrono::steady_clock::time_point> deadline)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto stopLook = std::chrono::milliseconds(100);
    constexpr auto processLook = std::chrono::milliseconds(500);
    struct Watched {
        ProcessId pid;
        int fd; // -1: no pidfd for it, looked at with kill()
    };
    std::vector<Watched> running;
    for (const ProcessId pid : pids) {
        const int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
        if (fd >= 0 || errno != ESRCH)
            running.push_back({pid, fd});
    }
    auto nextLook = Clock::now();
    for (;;) {
        if (Clock::now() >= nextLook) {
            nextLook = Clock::now() + processLook;
            running.erase(std::remove_if(running.begin(), running.end(),
                                         [](const Watched &w) {
                                             return w.fd < 0 && ::kill(pid_t(w.pid), 0) != 0 &&
                                                    errno == ESRCH;
                                         }),
                          running.end());
        }
        if (running.empty() || stop || (deadline && Clock::now() >= *deadline))
            break;
        auto wait = std::min<Clock::duration>(stopLook, nextLook - Clock::now());
        if (deadline)
            wait = std::min<Clock::duration>(wait, *deadline - Clock::now());
        std::vector<pollfd> polled;
        for (const Watched &w : running) {
            if (w.fd >= 0)
                polled.push_back({w.fd, POLLIN, 0});
        }
        const int ms = int(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
        if (::poll(polled.data(), nfds_t(polled.size()), std::max(ms, 0)) <= 0)
            continue;
        for (const pollfd &p : polled) {
            if (p.revents == 0)
                continue;
            ::close(p.fd);
            running.erase(std::find_if(running.begin(), running.end(),
                                       [&](const Watched &w) { return w.fd == p.fd; }));
        }
    }
    std::vector<ProcessId> left;
    for (const Watched &w : running) {
        left.push_back(w.pid);
        if (w.fd >= 0)
            ::close(w.fd);
    }
    return left;
}

ProcessId currentProcessId()
{
    return ProcessId(getpid());
}

std::vector<NativeString> ownImageFiles()
{
    std::vector<NativeString> files;
    for (const MappedFile &file :
         mappedFiles(currentProcessId()).value_or(std::vector<MappedFile>()))
        files.push_back(file.path);
    return files;
}

} // namespace os
