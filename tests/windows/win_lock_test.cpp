// The Windows installation lock under Wine: one holder at a time, and no file left once it goes.
#include "platform/files/InstallLock.h"

#include "Check.h"

#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

bool exists(const std::wstring &path)
{
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The name the updater gives it.
const std::wstring lockName = L".upd-lock";

} // namespace

int wmain()
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring dir =
        std::wstring(temp) + L"updater-lock-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(dir.c_str(), nullptr);
    {
        auto first = std::make_unique<os::InstallLock>(dir, lockName);
        check(first->held(), "the first updater holds the installation");
        const os::InstallLock second(dir, lockName);
        check(!second.held(), "a second one does not");
        first.reset();
        check(!exists(dir + L"\\.upd-lock"), "released, the lock leaves no file");
        const os::InstallLock third(dir, lockName);
        check(third.held(), "once released, the next one holds it");
    }
    check(!exists(dir + L"\\.upd-lock"), "and no file after it either");
    RemoveDirectoryW(dir.c_str());
    return finish();
}
