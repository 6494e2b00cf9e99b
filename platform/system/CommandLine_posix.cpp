/*
 * Copies argv's first argc entries byte for byte into strings that own them.
 */
#include "platform/system/CommandLine.h"

namespace os {

std::vector<NativeString> commandLine(int argc, char **argv)
{
    return std::vector<NativeString>(argv, argv + argc);
}

} // namespace os
