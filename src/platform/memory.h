// How the process's allocator hands back memory that finished commands used.
#pragma once

namespace platform {

class Runtime;

// Sets the allocator up so that a long-running process returns what a finished command used. Call first
// thing in main, before any other thread starts.
//
// The threshold above which a block gets a mapping of its own normally rises with each such block freed (up
// to 32 MB), so the tens of megabytes of a listing's text would come from an arena and stay there,
// scattered among smaller blocks. A fixed threshold keeps that from happening: a block of a megabyte or
// more is mapped, and unmapped when freed.
//
// Every thread keeps an arena of its own, as the allocator gives it: work that runs on many threads at once
// (documents read eight at a time) then allocates without waiting on a shared lock. What a finished command
// freed in those arenas is handed back by return_freed_memory_soon instead.
void return_memory_of_finished_commands();

// Once a command has answered: hands back to the system, on the blocking pool, the free memory of every
// arena (what the command's threads freed stays there otherwise, out of reach of the next command, which
// runs on other threads). At most one such job waits at a time; calls while it waits add nothing.
void return_freed_memory_soon(Runtime& runtime);

}  // namespace platform
