/*
 * Takes the standard library's count, raised to 1 when that is 0 for unknown.
 */
#include "platform/system/Cores.h"

#include <algorithm>
#include <thread>

namespace os {

unsigned usableCores()
{
    return std::max(std::thread::hardware_concurrency(), 1u);
}

} // namespace os
