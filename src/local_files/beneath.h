// Opening a path below a folder's descriptor so that nothing can lead out of the folder: neither a ".."
// nor a symbolic link, whether it was there when the path was checked or was put there a moment later.
// Every file operation inside an attached folder starts here and then works on the descriptor it got.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace local_files::own_places {
class OwnPlaces;
}

namespace local_files::beneath {

enum class Links {
  inside,  // a link is followed while it stays below the folder; one that leads out is refused (EXDEV)
  none,    // no link is followed at all (ELOOP); for walks, which never enter links
};

// How a path is looked up when no folder on the way needs judging.
enum class Walk {
  kernel_first,  // the kernel's openat2, or the name-by-name walk once the kernel turned out to lack it
  by_name,       // always the name-by-name walk (its tests run it on kernels that have openat2)
};

// Opens `relative` (names separated by "/", no leading "/"; empty means the folder itself) below the folder
// open as `folder`, with `flags` as for openat (O_CLOEXEC is always added). Fails with the system's error
// number; EXDEV when the path would leave the folder, or pass through or name one of `keep_out` (the
// program's own places: each folder on the way is then opened and judged by its identity, links followed
// included, whatever `walk` says). Magic links (/proc) are never followed.
std::expected<platform::Fd, int> open(int folder, std::string_view relative, int flags, Links links = Links::inside,
                                      mode_t mode = 0, const own_places::OwnPlaces* keep_out = nullptr,
                                      Walk walk = Walk::kernel_first);

// A name under which a library or a child process that only takes paths reaches exactly the file open as
// `fd`, whatever happens to its path meanwhile. `for_child` names it through this process's id, for a
// child that inherits the descriptor or reads it from outside.
std::string fd_path(int fd, bool for_child = false);

// Opens again, with `flags`, the very file that `fd` holds (one opened with O_PATH to look before reading,
// say): no name is looked up again, so nothing can have been swapped in between.
std::expected<platform::Fd, int> reopen(int fd, int flags);

// Whether the absolute `path` names, with no link anywhere on its way, the very file that `fd` holds (the
// same device and inode, the same type). The last look before a path goes to a program that takes
// nothing but paths: what it opens is then what was judged, unless the path changes after this.
bool names_file(std::string_view path, int fd);

}  // namespace local_files::beneath
