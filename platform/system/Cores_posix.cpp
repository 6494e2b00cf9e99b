/*
 * Counts the processors in the calling thread's affinity mask on Linux, and falls back to the
 * standard library's count elsewhere or when the mask cannot be read.
 */
#include "platform/system/Cores.h"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace os {

unsigned usableCores()
{
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return unsigned(CPU_COUNT(&allowed));
#endif
    // The library returns 0 when it cannot tell.
    return std::max(std::thread::hardware_concurrency(), 1u);
}

} // namespace os
