// How many processors this process may run on.
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace platform {

// The processors in the process's affinity mask (what a container or `taskset` leaves it), at least 1;
// the machine's count when the mask cannot be read.
inline unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace platform
