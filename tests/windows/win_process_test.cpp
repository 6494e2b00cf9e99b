// The Windows process primitives against real processes under Wine. Names carry a per-run token,
// since ending by name reaches every process of that name.
#include "platform/process/OsProcess.h"
#include "platform/system/EndSignal.h"

#include "Check.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <string>
#include <vector>

namespace {

std::wstring lower(std::wstring text)
{
    for (wchar_t &c : text)
        c = wchar_t(std::towlower(c));
    return text;
}

std::wstring directoryOf(const std::wstring &path)
{
    return path.substr(0, path.find_last_of(L"\\/"));
}

std::wstring selfPath()
{
    wchar_t buffer[MAX_PATH];
    GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return buffer;
}

// Pids of listed processes whose name equals name, letter case ignored.
std::vector<os::ProcessId> find(const std::wstring &name)
{
    const std::vector<os::ProcessEntry> all =
        os::listProcesses().value_or(std::vector<os::ProcessEntry>());
    std::vector<os::ProcessId> pids;
    for (const os::ProcessEntry &p : all) {
        if (lower(p.exeName) == lower(name))
            pids.push_back(p.pid);
    }
    return pids;
}

// Ends what find() gives, sparing this process, as the shared matching rule does.
void endAll(const std::wstring &name)
{
    for (os::ProcessId pid : find(name)) {
        if (pid != os::currentProcessId())
            os::endProcess(pid);
    }
}

// How many handles are open. Wine answers 0 to GetProcessHandleCount; there the value of a fresh
// handle stands in, as Wine gives out the lowest free slot of its table: a handle left open by
// the code under test moves it.
uintptr_t handleMark()
{
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0)
        return count;
    HANDLE probe = OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId());
    const uintptr_t mark = reinterpret_cast<uintptr_t>(probe);
    CloseHandle(probe);
    return mark;
}

HANDLE watch(os::ProcessId pid)
{
    return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
}

bool endedWithZero(HANDLE process)
{
    DWORD code = 99;
    const bool ended = WaitForSingleObject(process, 10000) == WAIT_OBJECT_0 &&
                       GetExitCodeProcess(process, &code) && code == 0;
    CloseHandle(process);
    return ended;
}

bool waitListed(const std::wstring &name, size_t count)
{
    for (int i = 0; i < 200; ++i) {
        if (find(name).size() >= count)
            return true;
        Sleep(50);
    }
    return false;
}

} // namespace

int wmain()
{
    const std::wstring dir = directoryOf(selfPath());
    const std::wstring token =
        std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount());
    const std::wstring probe = dir + L"\\win_probe.exe";

    const uintptr_t handlesBefore = handleMark();

    // An upper-case executable ended for a lower-case name, with exit code 0.
    const std::wstring upper = L"APP-" + token + L".EXE";
    CopyFileW(probe.c_str(), (dir + L"\\" + upper).c_str(), FALSE);
    check(bool(os::startProgram(dir + L"\\" + upper)), "start APP.EXE");
    check(waitListed(upper, 1), "APP.EXE is listed under its bare file name");
    const std::vector<os::ProcessId> apps = find(L"app-" + token + L".exe");
    check(apps.size() == 1, "found for the lower-case name");
    // The full image path tells this installation's host from a same-named program elsewhere.
    const std::vector<os::ProcessEntry> listed =
        os::listProcesses().value_or(std::vector<os::ProcessEntry>());
    bool pathSeen = false;
    for (const os::ProcessEntry &p : listed)
        pathSeen = pathSeen || (!apps.empty() && p.pid == apps[0] &&
                                lower(p.exePath) == lower(dir + L"\\" + upper));
    check(pathSeen, "listed with its full image path");
    // The host is the file: the same one named another way (a forward slash, another letter
    // case) is resolved to it; a copy of it elsewhere is not it.
    const std::wstring other = dir + L"\\other-" + token;
    CreateDirectoryW(other.c_str(), nullptr);
    CopyFileW(probe.c_str(), (other + L"\\" + upper).c_str(), FALSE);
    const os::ProgramFile sameFile = os::identifyProgram(dir + L"/app-" + token + L".exe");
    const os::ProgramFile copy = os::identifyProgram(other + L"\\" + upper);
    check(sameFile.exists && copy.exists, "both files are found");
    bool runsSame = false, runsCopy = false;
    for (const os::ProcessEntry &p : listed) {
        if (!apps.empty() && p.pid == apps[0]) {
            runsSame = os::runsProgram(p, sameFile);
            runsCopy = os::runsProgram(p, copy);
        }
    }
    check(runsSame, "the process runs the file named with a slash and in lower case");
    // What holds the installation's files: the process's modules name its own image.
    const std::optional<std::vector<os::MappedFile>> mapped =
        apps.empty() ? std::nullopt : os::mappedFiles(apps[0]);
    const bool modulesRead = mapped.has_value();
    bool imageMapped = false;
    for (const os::MappedFile &file : mapped.value_or(std::vector<os::MappedFile>()))
        imageMapped = imageMapped || lower(file.path) == lower(dir + L"\\" + upper);
    check(modulesRead && imageMapped, "its mapped files name its image");
    check(!runsCopy, "it does not run a copy of its bytes elsewhere");
    HANDLE app = apps.empty() ? nullptr : watch(apps[0]);
    endAll(L"app-" + token + L".exe");
    check(app && endedWithZero(app), "ended, exit code 0");

    // Names are bare file names: a name with a directory part matches nothing.
    const std::optional<std::vector<os::ProcessEntry>> listedNow = os::listProcesses();
    check(listedNow && !listedNow->empty(), "the process list can be read");
    const std::vector<os::ProcessEntry> all = listedNow.value_or(std::vector<os::ProcessEntry>());
    bool bare = true;
    for (const os::ProcessEntry &p : all)
        bare = bare && p.exeName.find_first_of(L"\\/") == std::wstring::npos;
    check(bare, "no listed name holds a directory, so bin/app.exe ends nothing");

    // Several copies are all ended.
    const std::wstring many = L"many-" + token + L".exe";
    CopyFileW(probe.c_str(), (dir + L"\\" + many).c_str(), FALSE);
    for (int i = 0; i < 3; ++i)
        (void)os::startProgram(dir + L"\\" + many);
    check(waitListed(many, 3), "three copies run");
    std::vector<HANDLE> watched;
    const std::vector<os::ProcessId> copies = find(many);
    for (os::ProcessId pid : copies)
        watched.push_back(watch(pid));
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        Sleep(300);
        stop = true;
    });
    check(os::waitForExits(copies, stop).size() == copies.size(),
          "a wait for running programs ends when stopped, naming them all");
    stopper.join();
    stop = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    check(os::waitForExits(copies, stop, deadline).size() == copies.size() &&
              std::chrono::steady_clock::now() >= deadline,
          "a wait with a deadline ends at it, naming those that run");
    std::thread ender([&] {
        Sleep(300);
        endAll(many);
    });
    stop = false;
    check(os::waitForExits(copies, stop).empty(), "and ends as they exit");
    ender.join();
    bool allEnded = watched.size() == 3;
    for (HANDLE h : watched)
        allEnded = endedWithZero(h) && allEnded;
    check(allEnded, "all three ended");

    // This process is listed under its own name and spared.
    const std::wstring self = selfPath().substr(dir.size() + 1);
    bool listedSelf = false;
    for (os::ProcessId pid : find(self))
        listedSelf = listedSelf || pid == os::currentProcessId();
    check(listedSelf, "the caller is in the list with GetCurrentProcessId");
    endAll(self);
    check(true, "the caller survived ending its own name");

    // A program in a directory with blanks is started, exactly that one.
    const std::wstring blanks = dir + L"\\dir with blanks " + token;
    CreateDirectoryW(blanks.c_str(), nullptr);
    const std::wstring spaced = L"spaced-" + token + L".exe";
    CopyFileW(probe.c_str(), (blanks + L"\\" + spaced).c_str(), FALSE);
    check(bool(os::startProgram(blanks + L"/" + spaced)),
          "start a path with blanks and a forward slash");
    check(waitListed(spaced, 1), "it runs");
    endAll(spaced);

    check(!os::startProgram(dir + L"\\missing-" + token + L".exe"), "a missing path gives false");

    // The started program writes to the updater's standard error where that is a file (a host's
    // log), and to nothing where it is a pipe nobody reads.
    const std::wstring talker = L"talker-" + token + L".exe";
    CopyFileW(probe.c_str(), (dir + L"\\" + talker).c_str(), FALSE);
    const std::wstring log = dir + L"\\error-" + token + L".log";
    SECURITY_ATTRIBUTES plain{sizeof plain, nullptr, FALSE};
    const HANDLE logFile =
        CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &plain,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    check(logFile != INVALID_HANDLE_VALUE && CreatePipe(&readEnd, &writeEnd, &plain, 0),
          "a log file and a pipe");
    const HANDLE ownError = GetStdHandle(STD_ERROR_HANDLE);
    SetEnvironmentVariableW(L"UPDATER_PROBE_ERROR", L"said on standard error");
    SetStdHandle(STD_ERROR_HANDLE, logFile);
    check(bool(os::startProgram(dir + L"\\" + talker)), "start with a log file as standard error");
    SetStdHandle(STD_ERROR_HANDLE, writeEnd);
    check(bool(os::startProgram(dir + L"\\" + talker)), "start with a pipe as standard error");
    SetStdHandle(STD_ERROR_HANDLE, ownError);
    SetEnvironmentVariableW(L"UPDATER_PROBE_ERROR", nullptr);
    check(waitListed(talker, 2), "both run");
    Sleep(300);
    CloseHandle(logFile);
    CloseHandle(writeEnd);
    char said[128] = {};
    DWORD got = 0;
    const HANDLE reread = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    ReadFile(reread, said, sizeof said - 1, &got, nullptr);
    CloseHandle(reread);
    check(std::string(said) == "said on standard error", "the log file got the line once");
    DWORD inPipe = 0;
    check(PeekNamedPipe(readEnd, nullptr, 0, nullptr, &inPipe, nullptr) && inPipe == 0,
          "the pipe got nothing");
    CloseHandle(readEnd);
    endAll(talker);

    Sleep(200);
    const uintptr_t handlesAfter = handleMark();
    std::printf("handle mark before %llu, after %llu\n", (unsigned long long)handlesBefore,
                (unsigned long long)handlesAfter);
    check(handlesAfter == handlesBefore, "no handle left open");

    // The mark does move when a handle stays open, so the check above can fail.
    HANDLE leak = OpenProcess(SYNCHRONIZE, FALSE, GetCurrentProcessId());
    check(handleMark() != handlesAfter, "the mark sees a handle left open");
    CloseHandle(leak);

    // The end of the session reaches a process without a window of its own through the hidden one
    // the end signal makes; a refused end ends nothing. After the mark: that window, and the
    // desktop's handles its first window opens, stay for the process's life.
    {
        std::atomic<bool> ended{false};
        int calls = 0;
        {
            const os::EndSignal signal(
                ended, [](void *count) { ++*static_cast<int *>(count); }, &calls);
            const HWND heard = FindWindowW(L"UpdaterEndOfSession", nullptr);
            check(heard != nullptr, "a hidden window waits for the end of the session");
            check(SendMessageW(heard, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF) == TRUE && !ended,
                  "asked, it lets the session end and ends nothing yet");
            SendMessageW(heard, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
            check(!ended && calls == 0, "an end another program refused ends nothing");
            SendMessageW(heard, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
            check(ended && calls == 1, "the end of the session sets the flag and calls once");
        }
        std::atomic<bool> later{false};
        {
            const os::EndSignal again(later);
            SendMessageW(FindWindowW(L"UpdaterEndOfSession", nullptr), WM_ENDSESSION, TRUE, 0);
        }
        check(later && calls == 1, "a later signal hears it alone");
        SendMessageW(FindWindowW(L"UpdaterEndOfSession", nullptr), WM_ENDSESSION, TRUE, 0);
        check(calls == 1, "and with none alive, the end reaches nothing");
    }

    return finish();
}
