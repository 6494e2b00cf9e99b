// Moving installed files on Windows, under Wine: a running program moved aside and replaced, a
// file held open and the retries that wait for it, paths past MAX_PATH, a read-only target.
#include "platform/files/FileMove.h"
#include "platform/files/InstallFolder.h"
#include "platform/files/MappedOutput.h"

#include "Check.h"

#include <windows.h>

#include <string>
#include <thread>

namespace {

// Makes the file or cuts an existing one to nothing before writing, and counts a short write as
// failure. The handle is closed before returning, so it cannot block the move that follows. The
// path goes to the system as it stands: a long one must already carry its prefix.
bool writeText(const std::wstring &path, const std::string &text)
{
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) &&
                    written == text.size();
    CloseHandle(file);
    return ok;
}

// Reads at most the first 256 bytes, enough for the short texts used here. A file that cannot be
// opened gives a text no check expects, so the comparison fails instead of the program stopping.
std::string readText(const std::wstring &path)
{
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return "(cannot open)";
    char buffer[256];
    DWORD got = 0;
    // If the read fails, got is zero and the result is an empty string.
    ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    CloseHandle(file);
    return std::string(buffer, got);
}

// Keeps this program's path up to and including its last backslash, then adds the name:
// C:\t\test.exe with win_probe.exe gives C:\t\win_probe.exe. The folder comes from the program and
// not from the current directory, so the test can be started from anywhere.
std::wstring besideThisProgram(const wchar_t *name)
{
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, length);
    return dir.substr(0, dir.find_last_of(L'\\') + 1) + name;
}

void runningProgram(const std::wstring &dir)
{
    const std::wstring host = dir + L"\\host.exe", staged = dir + L"\\.upd-AAAAAA.part",
                       backup = dir + L"\\.upd-BBBBBB.part";
    // A copy is run, so that the moves and the deletion below never touch the probe program
    // itself.
    CopyFileW(besideThisProgram(L"win_probe.exe").c_str(), host.c_str(), FALSE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    check(CreateProcessW(host.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         &startup, &process) != 0,
          "the host runs");
    writeText(staged, "new host");
    const bool replaced = bool(os::replaceFile(staged, host));
    // Read before check prints anything, since later calls may change the thread's last error.
    const DWORD error = GetLastError();
    check(!replaced && error == ERROR_ACCESS_DENIED,
          "a running program cannot be replaced in place (access denied, after the retries)");
    // The order matters: moving the image aside frees the name host.exe while the process goes on
    // running from the backup, and only then can the staged file take that name.
    check(bool(os::renameAside(host, backup)), "but it can be moved aside while it runs");
    check(bool(os::replaceFile(staged, host)), "and the new file then takes its name");
    check(readText(host) == "new host", "the new file is there");
    check(!DeleteFileW(backup.c_str()), "the moved-aside image cannot be deleted while it runs");
    // Termination is only requested here and may finish later. The wait lets the process end, so
    // that its image is released before the deletion is tried again.
    TerminateProcess(process.hProcess, 0);
    WaitForSingleObject(process.hProcess, 5000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    check(DeleteFileW(backup.c_str()) != 0, "once it has ended it can");
}

void heldOpen(const std::wstring &dir)
{
    const std::wstring held = dir + L"\\held.dll", backup = dir + L"\\.upd-CCCCCC.part";
    writeText(held, "old");
    // Sharing for reading only: a rename needs delete access, which this handle does not share, so
    // the move is refused for as long as it stays open.
    const HANDLE handle = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    const bool moved = bool(os::renameAside(held, backup));
    const DWORD error = GetLastError();
    check(!moved && error == ERROR_SHARING_VIOLATION,
          "a file held open without delete sharing cannot be moved (sharing violation)");
    // The handle has to be closed from another thread, because renameAside blocks this one while
    // it retries. The check holds only if those retries go on for longer than the 300 ms.
    std::thread release([handle] {
        Sleep(300);
        CloseHandle(handle);
    });
    check(bool(os::renameAside(held, backup)), "the retries wait until it is released");
    // Joined before the function returns: destroying a thread that is still joinable ends the
    // program.
    release.join();
    check(readText(backup) == "old", "and then it is moved");
}

// Wine takes long paths without the \\?\ form too, so this shows only that the form the moves
// take past MAX_PATH works; that Windows needs it stays a matter for a Windows machine.
void longPaths(const std::wstring &dir)
{
    std::wstring deep = dir;
    // Each round adds 41 characters, a backslash and forty letters, and makes that one level,
    // since CreateDirectoryW does not make missing parents. A start of 60 characters reaches 347
    // after seven rounds, well past the 260 of MAX_PATH.
    while (deep.size() < 320) {
        deep += L"\\" + std::wstring(40, L'd');
        CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr);
    }
    writeText(L"\\\\?\\" + deep + L"\\a", "deep");
    // The moves get the plain path, whereas the helpers of this test need the prefix written out.
    check(bool(os::replaceFile(deep + L"\\a", deep + L"\\b")), "a move past MAX_PATH");
    check(readText(L"\\\\?\\" + deep + L"\\b") == "deep", "lands past MAX_PATH");
    check(bool(os::flushDirectory(deep)), "a directory past MAX_PATH is flushed");
    check(!bool(os::flushDirectory(dir + L"\\missing")), "a missing directory is no flush");
}

void readOnlyTarget(const std::wstring &dir)
{
    const std::wstring target = dir + L"\\ro.txt", staged = dir + L"\\.upd-DDDDDD.part";
    writeText(target, "old");
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);
    writeText(staged, "new");
    check(os::replaceFile(staged, target) && readText(target) == "new",
          "a read-only target is replaced");
    // The staged file was written without the attribute, so it can only have come over from the
    // file it replaced.
    check((GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_READONLY) != 0,
          "and the new file is read-only in turn");
    // The attributes put back after a failed move must not hide why it failed.
    const os::Status failed = os::replaceFile(dir + L"\\missing.part", target);
    check(!failed && failed.notFound(), "a failed move over a read-only file says why");
    check(readText(target) == "new", "and leaves the file as it was");
}

// The folders the journal's replay acts in: opened below the installation, name by name.
void installFolders(const std::wstring &dir)
{
    const std::wstring root = dir + L"\\inst";
    CreateDirectoryW(root.c_str(), nullptr);
    CreateDirectoryW((root + L"\\lib").c_str(), nullptr);
    writeText(root + L"\\lib\\a.dll", "old");
    writeText(root + L"\\lib\\.upd-EEEEEE.part", "new");
    const os::InstallFolder lib(root, L"lib");
    check(lib.isOpen(), "a folder below the installation opens");
    check(lib.exists(L"a.dll") && !lib.exists(L"b.dll"), "it sees its own entries");
    // The old file leaves its name first, so that the rename after it finds a.dll free.
    check(lib.keepAside(L"a.dll", L".upd-FFFFFF.part") && !lib.exists(L"a.dll"),
          "the old file is moved aside");
    check(lib.rename(L".upd-EEEEEE.part", L"a.dll") && readText(root + L"\\lib\\a.dll") == "new",
          "the staged file takes its name");
    // The two are a.dll, now the new file, and the backup .upd-FFFFFF.part; the staged name is
    // gone.
    check(lib.names().size() == 2, "and the folder lists the two");
    check(lib.remove(L".upd-FFFFFF.part") && lib.flush(), "the backup goes, the folder flushes");
    check(os::InstallFolder(root, L"").isOpen(), "the installation itself is a folder too");
    check(os::InstallFolder(root, L"missing").status() == os::InstallFolder::Status::Missing,
          "a folder that is not there is missing");
    check(os::InstallFolder(root, L"lib\\a.dll").status() == os::InstallFolder::Status::Refused,
          "a file on the way is refused");
    check(os::InstallFolder(root, L"..").status() == os::InstallFolder::Status::Refused,
          "and so is a way up");
    // lib still holds a.dll, so removing it has to fail and leave it in place.
    check(!os::InstallFolder(root, L"").removeFolder(L"lib"), "a folder with files stays");
}

// A staged file: created exclusively in its folder and written, read, cut, reserved, mapped,
// flushed and stamped through its one handle.
void stagedFiles(const std::wstring &dir)
{
    const std::wstring root = dir + L"\\staged";
    CreateDirectoryW(root.c_str(), nullptr);
    // Only root exists at this point; both deep and er are made on the way to opening the folder.
    const os::InstallFolder top(root, L"deep\\er", os::InstallFolder::Missing::Make);
    check(top.isOpen(), "missing folders on the way are made");
    os::OpenFile file;
    check(bool(top.createFile(L".upd-AAAAAA.part", file)) && file.isOpen(), "a new file is made");
    os::OpenFile again;
    // The first handle is still open here. The status must tell a taken name apart from other
    // failures.
    const os::Status taken = top.createFile(L".upd-AAAAAA.part", again);
    check(!taken && taken.nameTaken(), "a name that stands is never opened again");
    check(bool(file.writeAt(0, "hello world", 11)), "bytes go in through the handle");
    char head[5] = {};
    std::size_t got = 0;
    // Offset 6 is the w of "hello world". The buffer has no terminating zero, hence the explicit
    // length of 5.
    check(file.readAt(6, head, 5, got) && got == 5 && std::string(head, 5) == "world",
          "and are read back at an offset");
    check(file.truncate(5) && file.flush(), "the file is cut and flushed");
    os::FileStamp stamp;
    check(file.stamp(stamp) && stamp.regular && stamp.size == 5, "its stamp comes from the handle");
    {
        // The file grows from 5 bytes to 4096, so 4095 is the last byte that may be written. The
        // inner block ends the view before the file is stamped and closed.
        MappedOutput view(file, 4096);
        check(view.ok(), "the file is given its length and mapped");
        if (view.ok()) {
            view.data()[4095] = 'z';
            check(bool(view.flush()), "the view is flushed to the file");
        }
    }
    check(file.stamp(stamp) && stamp.size == 4096, "the reservation set its length");
    file.close();
    // What a stopped pass kept is opened again only as the one-named regular file it was.
    os::OpenFile kept;
    check(top.openStaged(L".upd-AAAAAA.part", kept) && kept.stamp(stamp) && stamp.size == 4096,
          "a kept file opens again, for reading and writing");
    kept.close();
    const std::wstring keptPath = root + L"\\deep\\er\\.upd-AAAAAA.part";
    // A hard link makes a second name for the same file, so whatever is written through one name
    // would show under the other.
    check(CreateHardLinkW((root + L"\\other").c_str(), keptPath.c_str(), nullptr) != 0,
          "a second name is given to it");
    check(!top.openStaged(L".upd-AAAAAA.part", kept), "and then it is not opened");
    CreateDirectoryW((root + L"\\deep\\er\\sub").c_str(), nullptr);
    check(!top.openStaged(L"sub", kept) && !top.openStaged(L".upd-ZZZZZZ.part", kept),
          "nor a folder, nor a name that is not there");
    check(bool(top.tryCreating(L".upd-BBBBBB.part")) && !top.exists(L".upd-BBBBBB.part"),
          "a trial create leaves nothing");
    std::uint64_t available = 0, device = 0;
    check(top.freeSpace(available, device) && available > 0, "the folder's disk has room");
    // Windows says "Access is denied", Wine "Access denied": the system's words either way.
    check(os::errorText(ERROR_ACCESS_DENIED).rfind("Access", 0) == 0,
          "the system's words, in English");
}

} // namespace

int wmain()
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps runs at the same time apart, and GetTempPathW already ends its path
    // with a backslash. The steps share this folder but use file names of their own, so none
    // depends on what an earlier one left.
    const std::wstring dir =
        std::wstring(temp) + L"updater-move-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    runningProgram(dir);
    heldOpen(dir);
    stagedFiles(dir);
    longPaths(dir);
    readOnlyTarget(dir);
    installFolders(dir);
    return finish();
}
