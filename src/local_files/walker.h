// The one way folders are walked: from an open folder descriptor, each folder below opened from its
// parent's descriptor without following links, never more than a few folders open at once, and memory
// that grows with the depth only by the names of the folders on the way. Listings, name search, the
// data-file scan, the paged listing, the catalog and document search all walk through here.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace local_files::own_places {
class OwnPlaces;
}

namespace local_files::walker {

// Folder handles a walk keeps open at most; deeper folders close the shallower ones, which are opened
// again (and checked to be the same folder) when the walk comes back to them.
inline constexpr std::size_t kMostOpen = 10;

struct Entry {
  std::string_view path;  // the starting path as given, then "/" and the names below it
  std::string_view name;  // the last name (NUL-terminated in the walker's storage)
  int folder;             // descriptor of the folder that holds it: use `name` relative to it
  bool is_dir;            // its own type: a link is never a folder
  bool is_file;           // a regular file by its own type
  std::size_t depth;      // 1 for the entries of the starting folder

  // Its own metadata, links not followed: 0, or the system's error number.
  int lstat(struct stat& info) const;
};

enum class Go {
  on,
  skip,  // for a folder: its contents are not walked
  stop,
};

struct Walk {
  std::size_t max_depth = 1;
  std::size_t most_open = kMostOpen;
  std::function<Go(const Entry&)> on_entry;
  // A folder that cannot be opened or read, or an entry whose type cannot be read. What vanished while
  // the walk ran is skipped and never comes here.
  std::function<Go(std::string_view path, int error)> on_error;
  // The program's own places: never produced, never entered, whatever their names.
  const own_places::OwnPlaces* keep_out = nullptr;
};

// Walks the folders below the folder open as `start` (which the walk does not close), depth-first: each
// entry is produced before its contents, entries of a folder in the order the file system returns them,
// hidden ones included, links produced as themselves and never entered. `start_path` is the text that the
// paths of the entries begin with. False when a callback stopped the walk.
bool below(int start, std::string_view start_path, const Walk& walk);

struct Child {
  std::string name;
  bool is_dir;  // its own type; an entry whose type cannot be read counts as no folder
};

// One folder's entries, in the order the file system returns them, leaving out the program's own places
// in `keep_out`; the system's error number when the folder cannot be read.
std::expected<std::vector<Child>, int> read_folder(int folder, const own_places::OwnPlaces* keep_out);

// Whether an error means the process ran out of something (descriptors, memory) rather than that an entry
// is gone or unreadable: a walk that skips what it cannot read still stops and fails on this, since
// passing over it would answer a plainly incomplete result as if it were whole.
bool out_of_resources(int error);

// "{lead_in}IO error for operation on {path}: {system text}", the failure of a walk that met an error,
// with the kind that the error number stands for.
util::Error failure(std::string_view lead_in, std::string_view path, int error);

}  // namespace local_files::walker
