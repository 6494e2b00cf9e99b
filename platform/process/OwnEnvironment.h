#pragma once

// Settings of the updater's own process that the programs it starts must not inherit, free of Qt
// so that the Windows build of this layer compiles on its own.

#include <vector>

namespace os {

// Sets name to value for the updater's own process, unless its environment already sets name.
// Programs it starts still get the environment exactly as the updater received it. Call before any
// other thread runs. Does nothing on Windows, where no toolkit variable the updater sets applies.
void setForOwnProcess(const char *name, const char *value);

#ifndef _WIN32
// The environment as the process received it, without what setForOwnProcess added; the pointers
// are valid until the environment changes.
std::vector<char *> receivedEnvironment();
#endif

} // namespace os
