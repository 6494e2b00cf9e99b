#include "platform/base/UniqueHandle_windows.h"
#include "platform/process/OsProcess.h"

#include <windows.h>

#include <algorithm>
#include <psapi.h>
#include <tlhelp32.h>
#include <vector>

#ifndef _WIN64
// The records as a 32-bit build lays them out.
static_assert(sizeof(PROCESSENTRY32W) == 556, "PROCESSENTRY32W of a 32-bit build");
static_assert(sizeof(STARTUPINFOW) == 68, "STARTUPINFOW of a 32-bit build");
#endif

namespace os {
namespace {

// The full path of the process's image; empty when the process cannot be asked (another user's,
// a protected one).
NativeString imagePath(ProcessId pid)
{
    const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid)));
    if (!process)
        return NativeString();
    std::wstring path(32768, L'\0');
    DWORD length = DWORD(path.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, &path[0], &length))
        return NativeString();
    path.resize(length);
    return path;
}

} // namespace

std::optional<std::vector<ProcessEntry>> listProcesses()
{
    const HANDLE raw = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (raw == INVALID_HANDLE_VALUE)
        return std::nullopt;
    const UniqueHandle snapshot(raw);
    std::vector<ProcessEntry> out;

    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry))
        out.push_back({ProcessId(entry.th32ProcessID), NativeString(entry.szExeFile),
                       imagePath(ProcessId(entry.th32ProcessID))});
    return out;
}

namespace {

// The path the system resolves the file at path to (links, junctions, short names and letter
// case settled); empty when it cannot be opened.
NativeString finalPathOf(const NativeString &path)
{
    const HANDLE raw = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (raw == INVALID_HANDLE_VALUE)
        return NativeString();
    const UniqueHandle file(raw);
    std::wstring resolved(32768, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(file.get(), &resolved[0], DWORD(resolved.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= resolved.size())
        return NativeString();
    resolved.resize(length);
    return resolved;
}

bool sameText(const NativeString &a, const NativeString &b)
{
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) ==
           CSTR_EQUAL;
}

NativeString fileNameOf(const NativeString &path)
{
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == NativeString::npos ? path : path.substr(slash + 1);
}

} // namespace

ProgramFile identifyProgram(const NativeString &resolvedPath)
{
    ProgramFile program;
    program.path = resolvedPath;
    program.finalPath = finalPathOf(resolvedPath);
    program.exists = !program.finalPath.empty();
    return program;
}

bool runsProgram(const ProcessEntry &process, const ProgramFile &program)
{
    if (process.exePath.empty())
        return false;
    // The image path as recorded at its start: the host's own path, also for a host whose file
    // was moved aside since by an update.
    if (sameText(process.exePath, program.path))
        return true;
    // Else only the same file reached another way (a short name, another letter case, a link):
    // resolved, for the processes of that file name alone.
    if (!program.exists || !sameText(fileNameOf(process.exePath), fileNameOf(program.finalPath)))
        return false;
    const NativeString resolved = finalPathOf(process.exePath);
    return !resolved.empty() && sameText(resolved, program.finalPath);
}

namespace {

struct Asked {
    DWORD pid;
    int windows;
};

BOOL CALLBACK askWindow(HWND window, LPARAM parameter)
{
    Asked &asked = *reinterpret_cast<Asked *>(parameter);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == asked.pid && PostMessageW(window, WM_CLOSE, 0, 0))
        ++asked.windows;
    return TRUE;
}

} // namespace

std::optional<std::vector<MappedFile>> mappedFiles(ProcessId pid)
{
    const HANDLE raw =
        CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, DWORD(pid));
    if (raw == INVALID_HANDLE_VALUE)
        return std::nullopt;
    const UniqueHandle snapshot(raw);
    std::vector<MappedFile> out;
    MODULEENTRY32W module{};
    module.dwSize = sizeof module;
    for (BOOL more = Module32FirstW(snapshot.get(), &module); more;
         more = Module32NextW(snapshot.get(), &module)) {
        const NativeString path(module.szExePath);
        if (std::none_of(out.begin(), out.end(),
                         [&](const MappedFile &seen) { return seen.path == path; }))
            out.push_back({path, 0, 0});
    }
    return out;
}

bool askProcessToEnd(ProcessId pid)
{
    Asked asked{DWORD(pid), 0};
    EnumWindows(askWindow, reinterpret_cast<LPARAM>(&asked));
    return asked.windows > 0;
}

bool endProcess(ProcessId pid)
{
    const UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, DWORD(pid)));
    // Exit code 0, as a normal end would give; the process may hold its files a moment longer.
    return process && TerminateProcess(process.get(), 0) != 0;
}

namespace {

// The updater's standard error, where a person reads it (a console, or a file a host made its
// log), as a handle the program may inherit; none for a pipe, which the ended host may have left
// behind and nobody reads.
UniqueHandle inheritableError()
{
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE)
        return UniqueHandle();
    const DWORD type = GetFileType(error);
    if (type != FILE_TYPE_CHAR && type != FILE_TYPE_DISK)
        return UniqueHandle();
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), error, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return UniqueHandle();
    return UniqueHandle(copy);
}

} // namespace

namespace {

// One argument as the C runtime's parser reads it back: quoted, a quote escaped, and the
// backslashes before a quote (or the closing one) doubled.
std::wstring quotedArgument(const std::wstring &word)
{
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

} // namespace

Status startProgram(const NativeString &path, const std::vector<NativeString> &arguments)
{
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};

    // Only that one handle is inherited, named in the list: whatever else of the updater's is
    // inheritable stays its own.
    const UniqueHandle error = inheritableError();
    HANDLE inherited = error.get();
    std::vector<char> attributes;
    if (inherited) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes.resize(size);
        auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
            !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited,
                                       sizeof inherited, nullptr, nullptr)) {
            inherited = nullptr;
        } else {
            startup.lpAttributeList = list;
            startup.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
            startup.StartupInfo.hStdError = inherited;
        }
    }

    // CreateProcessW may write into the command line, so it gets a buffer of its own.
    std::wstring commandLine = L"\"" + path + L"\"";
    for (const NativeString &word : arguments)
        commandLine += L" " + quotedArgument(word);
    const BOOL started =
        CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, inherited ? TRUE : FALSE,
                       CREATE_NO_WINDOW | (inherited ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr,
                       nullptr, &startup.StartupInfo, &info);
    const DWORD failure = started ? 0 : GetLastError();
    if (startup.lpAttributeList)
        DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (!started)
        return Status::failed(int(failure));
    // Declared in this order so the thread handle is closed first, then the process handle.
    const UniqueHandle process(info.hProcess);
    const UniqueHandle thread(info.hThread);
    return Status::ok();
}

std::vector<ProcessId> waitForExits(const std::vector<ProcessId> &pids,
                                    const std::atomic<bool> &stop,
                                    std::optional<std::chrono::steady_clock::time_point> deadline)
{
    using Clock = std::chrono::steady_clock;
    struct Watched {
        ProcessId pid;
        UniqueHandle handle;
    };
    std::vector<Watched> running;
    for (const ProcessId pid : pids) {
        if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid)))
            running.push_back({pid, UniqueHandle(process)});
    }
    for (;;) {
        running.erase(std::remove_if(running.begin(), running.end(),
                                     [](const Watched &w) {
                                         return WaitForSingleObject(w.handle.get(), 0) ==
                                                WAIT_OBJECT_0;
                                     }),
                      running.end());
        if (running.empty() || stop || (deadline && Clock::now() >= *deadline))
            break;
        DWORD ms = 100;
        if (deadline)
            ms = DWORD(std::min<long long>(
                ms,
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count()));
        // One wait takes 64 handles at most: the first group's, the others looked at in turn.
        std::vector<HANDLE> group;
        for (std::size_t i = 0; i < running.size() && i < MAXIMUM_WAIT_OBJECTS; ++i)
            group.push_back(running[i].handle.get());
        WaitForMultipleObjects(DWORD(group.size()), group.data(), FALSE, ms);
    }
    std::vector<ProcessId> left;
    for (const Watched &w : running)
        left.push_back(w.pid);
    return left;
}

ProcessId currentProcessId()
{
    return ProcessId(GetCurrentProcessId());
}

std::vector<NativeString> ownImageFiles()
{
    std::vector<HMODULE> modules(1024);
    DWORD needed = 0;
    if (!EnumProcessModules(GetCurrentProcess(), modules.data(),
                            DWORD(modules.size() * sizeof(HMODULE)), &needed))
        return {};
    modules.resize(std::min<std::size_t>(modules.size(), needed / sizeof(HMODULE)));
    std::vector<NativeString> files;
    for (const HMODULE module : modules) {
        std::wstring path(32768, L'\0');
        const DWORD length = GetModuleFileNameW(module, &path[0], DWORD(path.size()));
        if (length == 0 || length >= path.size())
            continue;
        path.resize(length);
        files.push_back(path);
    }
    return files;
}

} // namespace os
