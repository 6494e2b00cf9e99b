#pragma once

#include "platform/base/NativeString.h"

#include <vector>

namespace os {

// The program's arguments as the system holds them, its name first. On Windows argv is the
// ANSI code page's copy, which loses every character outside it (an OutPath in another script):
// the wide command line is split instead, as the C runtime splits it. Elsewhere argv's bytes.
std::vector<NativeString> commandLine(int argc, char **argv);

} // namespace os
