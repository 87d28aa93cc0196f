#include "platform/memory.h"

#include <malloc.h>

namespace platform {

void return_memory_of_finished_commands() {
  // Two rather than one, so that the main thread's allocations seldom wait on a walk's.
  constexpr int kArenas = 2;
  constexpr int kOwnMappingFrom = 1 << 20;
  ::mallopt(M_ARENA_MAX, kArenas);
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
}

}  // namespace platform
