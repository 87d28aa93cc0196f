#include "platform/memory.h"

#include <malloc.h>

#include <atomic>

#include "platform/runtime.h"

namespace platform {

void return_memory_of_finished_commands() {
  // Trimming after each command does not make this one unneeded: without it, a process that listed
  // 100,000 files twelve times held fourteen times what it held after the first listing.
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
