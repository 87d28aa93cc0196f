// DuckDB opens the files it reads by name, with a plain blocking open: a named pipe where a data file was
// keeps the opening thread waiting for a writer for good (no interrupt reaches it, and the process cannot
// exit), and a device reads without end. A check of the path beforehand cannot hold, since the file can be
// swapped between the check and DuckDB's open. So every open that DuckDB's own code makes goes through this
// module: the file is opened without waiting and its kind is judged on the open descriptor, and only a
// regular file or a folder is handed to DuckDB. Everything else fails as a device that is not there
// (ENXIO), which DuckDB reports as a file it cannot open.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace local_files::own_places {
class OwnPlaces;
}

namespace local_data::duckdb_opens {

// Finds DuckDB's code in the process, so that its opens, and only its, are checked from now on. Safe to
// call more than once and from several threads; fails when DuckDB's code cannot be told apart.
util::Expected<void> check_from_now_on();

// From now on DuckDB's opens never reach the program's own places (a query names any path it likes below
// the attached folders, and a home folder holds them), except below `scratch`, the folder open as that
// descriptor, into which DuckDB spills. Judged on the opened file along the path the kernel reports for
// it, folder by folder, by identity. The opens of the whole process pass one check, so the last set given
// holds for all (every engine of the program is given the same); none lifts the check.
void keep_out(std::shared_ptr<const local_files::own_places::OwnPlaces> own, int scratch);

// The sentence for a refused file, when DuckDB's error text tells of one.
std::optional<std::string> refusal_in(std::string_view duckdb_error);

// "{path} is not a regular file; only regular files can be read here".
std::string not_a_regular_file(std::string_view path);

}  // namespace local_data::duckdb_opens
