/*
 * Splits the process's own wide command line into owned strings, and widens the narrow argv only
 * when that split fails.
 */
#include "platform/system/CommandLine.h"

#include <windows.h>

#include <shellapi.h>

namespace os {

std::vector<NativeString> commandLine(int argc, char **argv)
{
    int count = 0;
    LPWSTR *words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!words) { // out of memory: the lossy copy is better than none
        std::vector<NativeString> narrow;
        for (int i = 0; i < argc; ++i) {
            // The length -1 makes the count include the closing null: "abc" gives 4, so the string
            // holds 3. A failed conversion gives 0 and an empty argument, which keeps the later
            // ones in place.
            const int length = MultiByteToWideChar(CP_ACP, 0, argv[i], -1, nullptr, 0);
            NativeString wide(size_t(length > 0 ? length - 1 : 0), L'\0');
            if (length > 1)
                MultiByteToWideChar(CP_ACP, 0, argv[i], -1, wide.data(), length);
            narrow.push_back(wide);
        }
        return narrow;
    }
    std::vector<NativeString> arguments(words, words + count);
    LocalFree(words);
    return arguments;
}

} // namespace os
