#include "platform/system/MemorySize.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace os {
namespace {

// A cgroup's limit file: a number of bytes, or "max" (no limit), which reads as none.
std::uint64_t limitIn(const std::string &path)
{
    std::ifstream file(path);
    unsigned long long bytes = 0;
    if (!(file >> bytes))
        return 0;
    return std::uint64_t(bytes);
}

// The limit of the control group this process is in, where it has one.
std::uint64_t groupLimit()
{
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    std::uint64_t limit = 0;
    while (std::getline(groups, line)) {
        // "0::/path" for cgroup v2; "N:memory:/path" (among other controllers) for v1.
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        std::uint64_t found = 0;
        if (controllers.empty()) {
            found = limitIn("/sys/fs/cgroup" + path + "/memory.max");
        } else if (controllers.find("memory") != std::string::npos) {
            // Where the group's own path is not below the mount (a container's namespace), the
            // mount's top is the group.
            found = limitIn("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
            if (found == 0)
                found = limitIn("/sys/fs/cgroup/memory/memory.limit_in_bytes");
        }
        if (found != 0)
            limit = limit == 0 ? found : std::min(limit, found);
    }
    return limit;
}

} // namespace

std::uint64_t usableMemory()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t physical =
        pages > 0 && pageSize > 0 ? std::uint64_t(pages) * std::uint64_t(pageSize) : 0;
    const std::uint64_t capped = groupLimit();
    if (physical == 0 || capped == 0)
        return std::max(physical, capped);
    return std::min(physical, capped);
}

} // namespace os
