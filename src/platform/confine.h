// Confining a thread to a few folders through the kernel (Landlock): whatever path the thread opens, the
// kernel lets it reach only files below the given directories, judged by the directories themselves and
// not by their names. A folder swapped for a link, or a link slipped in while a library checks a path and
// then opens it, leads nowhere outside. The confinement holds for the thread and for every thread it
// starts afterwards, and cannot be lifted.
#pragma once

#include <span>

#include "util/error.h"

namespace platform::confine {

// Whether this kernel can confine threads.
bool available();

// Confines the calling thread: it may read files and list folders below `readable`, read and write below
// `writable`, and read the few system files that libraries consult to size themselves (processor count,
// control-group limits, the local time zone). Each is an open descriptor of a directory (O_PATH will do).
// Fails with the system's error (its number's kind, "cannot confine the thread: <description> (os error N)"),
// leaving the thread as it was (ENOSYS or EOPNOTSUPP where the kernel cannot confine).
util::Expected<void> thread_to(std::span<const int> readable, std::span<const int> writable);

}  // namespace platform::confine
