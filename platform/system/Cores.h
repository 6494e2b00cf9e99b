#pragma once

namespace os {

// How many processors this process may run on, at least 1: on Linux the ones its affinity allows
// (taskset, a container's cpuset), which std::thread::hardware_concurrency does not tell.
unsigned usableCores();

} // namespace os
