// Reads this executable's own resources, linked from the updater's resource script.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Only failures decides the exit code; passes is for the closing summary.
int failures = 0;
int passes = 0;

// A failed check is printed and counted but does not stop the run, so one run reports all results.
// Code that needs the checked thing to exist therefore tests for it again, as the branches on
// hasVersion and found do.
void check(bool ok, const char *what)
{
    std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
    ok ? ++passes : ++failures;
}

// The LONG_PTR carries the address of the caller's int through the enumeration. Returning FALSE
// would stop at the first icon.
BOOL CALLBACK countIcons(HMODULE, LPCWSTR, LPWSTR, LONG_PTR count)
{
    ++*reinterpret_cast<int *>(count);
    return TRUE;
}

} // namespace

int wmain()
{
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);

    DWORD ignored = 0;
    // The size is 0 when there is no version resource; the && chain then ends before the empty
    // buffer is read.
    const DWORD size = GetFileVersionInfoSizeW(self, &ignored);
    std::vector<char> data(size);
    // VerQueryValueW points this into data, so data must stay alive and unresized while fixed is
    // read.
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    const bool hasVersion =
        size && GetFileVersionInfoW(self, 0, size, data.data()) &&
        VerQueryValueW(data.data(), L"\\", reinterpret_cast<void **>(&fixed), &length);
    check(hasVersion, "a version resource");
    if (hasVersion) {
        // The version the top CMakeLists.txt defines.
        const DWORD high = (UPDATER_VERSION_MAJOR << 16) | UPDATER_VERSION_MINOR;
        const DWORD low = (UPDATER_VERSION_PATCH << 16) | UPDATER_VERSION_TWEAK;
        check(fixed->dwFileVersionMS == high && fixed->dwFileVersionLS == low,
              "the file version of the project");
        check(fixed->dwProductVersionMS == high && fixed->dwProductVersionLS == low,
              "the product version of the project");
    }

    const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    check(found != nullptr, "an application manifest");
    if (found) {
        const char *text = static_cast<const char *>(LockResource(LoadResource(nullptr, found)));
        // Resource bytes carry no terminating null, so the string is built with an explicit
        // length.
        const std::string manifest(text, SizeofResource(nullptr, found));
        check(manifest.find("level=\"asInvoker\"") != std::string::npos,
              "execution level asInvoker");
        check(manifest.find("uiAccess=\"false\"") != std::string::npos, "no UI access");
        check(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"") !=
                  std::string::npos,
              "common controls 6.0.0.0");
    }

    // Icon groups (14) and single images (3) add to the same counter. The calls' results are
    // ignored because enumeration fails when a type is absent, which is the outcome wanted here.
    int icons = 0;
    EnumResourceNamesW(nullptr, MAKEINTRESOURCEW(14), countIcons,
                       reinterpret_cast<LONG_PTR>(&icons));
    EnumResourceNamesW(nullptr, MAKEINTRESOURCEW(3), countIcons,
                       reinterpret_cast<LONG_PTR>(&icons));
    check(icons == 0, "no icon");

    std::printf("%d passed, %d failed\n", passes, failures);
    return failures == 0 ? 0 : 1;
}
