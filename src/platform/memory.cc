#include "platform/memory.h"

#include <malloc.h>

#include <atomic>

#include "platform/runtime.h"

namespace platform {

void return_memory_of_finished_commands() {
  constexpr int kOwnMappingFrom = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
}

void return_freed_memory_soon(Runtime& runtime) {
  // Shared by every runtime: the arenas belong to the process.
  static std::atomic<bool> waiting{false};
  if (waiting.exchange(true)) return;
  runtime.post_blocking([] {
    // Cleared first: a command that answers while the arenas are walked gets a walk of its own.
    waiting = false;
    ::malloc_trim(0);
  });
}

}  // namespace platform
