#include "platform/system/ParentConsole.h"

#include <windows.h>

#include <cstdio>

namespace os {

void useParentConsole()
{
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    // The C streams of a GUI program point nowhere until they are opened on the console.
    std::freopen("CONOUT$", "w", stdout);
    std::freopen("CONOUT$", "w", stderr);
}

} // namespace os
