#pragma once

#include <cstdint>

namespace os {

// The memory this process may use, in bytes: the machine's physical memory, or less where the
// process's control group caps it (Linux cgroup v2 memory.max, v1 memory.limit_in_bytes); 0 when
// none of it can be read.
std::uint64_t usableMemory();

} // namespace os
