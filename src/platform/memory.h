// How the process's allocator hands back memory that finished commands used.
#pragma once

namespace platform {

// Sets the allocator up so that a long-running process returns what a finished command used. Call first
// thing in main, before any other thread starts.
//
// By default every thread that allocates gets an arena of its own (up to eight per core), and what a large
// answer freed on one blocking-pool thread stays in that thread's arena, out of reach of the next answer,
// built on another thread. And the threshold above which a block gets a mapping of its own rises with each
// such block freed (up to 32 MB), so the tens of megabytes of a listing's text come from an arena too and
// stay there, scattered among smaller blocks. A few shared arenas and a fixed threshold keep both from
// happening: a block of a megabyte or more is mapped, and unmapped when freed.
void return_memory_of_finished_commands();

}  // namespace platform
