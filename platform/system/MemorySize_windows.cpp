/*
 * Reports the machine's physical total, or 0 when the query fails.
 */
#include "platform/system/MemorySize.h"

#include <windows.h>

namespace os {

std::uint64_t usableMemory()
{
    MEMORYSTATUSEX status{};
    // The call fails unless the size is filled in first.
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? std::uint64_t(status.ullTotalPhys) : 0;
}

} // namespace os
