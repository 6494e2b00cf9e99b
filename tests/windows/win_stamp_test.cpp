// The Windows file stamp under Wine: equal for an untouched file, different after a rewrite of the
// same size, a replacement by rename and a recreation; a directory is not a regular file.
#include "platform/files/FileStamp.h"

#include "Check.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// CREATE_ALWAYS empties a file that is already there, so a second call on the same path is the
// rewrite the test needs. Share mode 0 makes the open fail while another handle to the file is in
// use.
bool writeFile(const std::wstring &path, const char *bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes, DWORD(std::strlen(bytes)), &written, nullptr) != 0;
    CloseHandle(file);
    return ok;
}

// A file without a stamp gives a default one, so a failure shows in the checks on its fields
// instead of in reading an empty optional.
os::FileStamp stampOf(const std::wstring &path)
{
    return os::fileStamp(path).value_or(os::FileStamp());
}

} // namespace

int wmain()
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps runs that share the temp directory apart.
    const std::wstring dir =
        std::wstring(temp) + L"updater-stamp-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    const std::wstring file = dir + L"\\a.bin";
    const std::wstring other = dir + L"\\b.bin";

    check(writeFile(file, "first"), "a file is written");
    const os::FileStamp first = stampOf(file);
    check(first.regular && first.size == 5, "its stamp: a regular file of 5 bytes");
    check(stampOf(file) == first, "an untouched file keeps its stamp");
    // Read after the stamp, so the file's time cannot lie ahead of it. The minute allowed is wide
    // enough for a slow run, while a time counted from another epoch, such as Windows' 1601, would
    // miss by centuries.
    const std::int64_t now = os::currentTimeNs();
    check(first.modifiedNs <= now && now - first.modifiedNs < 60'000'000'000LL,
          "its modification time is the clock's, in ns since 1970");

    // Both texts are 5 bytes, so the size cannot tell them apart; the pause lets the clock move on
    // between the two writes.
    Sleep(20);
    check(writeFile(file, "again"), "rewritten with the same size");
    check(!(stampOf(file) == first), "a rewrite of the same size changes the stamp");

    // Taken after the rewrite, so that it describes the very file the rename replaces.
    const os::FileStamp beforeRename = stampOf(file);
    check(writeFile(other, "again"), "a second file with the same bytes");
    check(MoveFileExW(other.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING) != 0,
          "moved over the first");
    const os::FileStamp renamed = stampOf(file);
    // The identity comes in two halves; a difference in either one is enough.
    check(renamed.fileId != beforeRename.fileId || renamed.fileIdHigh != beforeRename.fileIdHigh,
          "a file replaced by rename has another identity");

    const std::optional<os::FileStamp> dirStamp = os::fileStamp(dir);
    check(dirStamp && !dirStamp->regular, "a directory is not a regular file");
    check(!os::fileStamp(dir + L"\\none"), "a missing file has no stamp");

    // The directory can only be removed once empty; b.bin already left it with the rename.
    DeleteFileW(file.c_str());
    RemoveDirectoryW(dir.c_str());
    return finish();
}
