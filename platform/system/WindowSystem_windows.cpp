/*
 * Answers true to both questions without looking at the arguments or the system.
 */
#include "platform/system/WindowSystem.h"

namespace os {

bool windowSystemReachable(const std::string &, const std::string &)
{
    return true;
}

bool x11Composites(const std::string &)
{
    return true;
}

} // namespace os
