// What holds before DuckDB starts: the scratch folder, the library, the hook on DuckDB's opens and the
// kernel's confinement of the engine's thread.
#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "local_data/duckdb_library.h"
#include "local_data/duckdb_opens.h"
#include "local_data/sql_engine.h"
#include "platform/confine.h"
#include "platform/fd.h"
#include "util/text.h"

namespace local_data {

using util::ErrorKind;

util::Expected<void> Engine::confine_here(const std::vector<std::string>& roots, const std::filesystem::path& scratch,
                                          std::span<const int> root_dirs,
                                          std::shared_ptr<const local_files::own_places::OwnPlaces> keep_out) {
  // The scratch folder holds what DuckDB spills of the chat's data: only the user may enter it.
  // Something else already standing where it goes (a file, a link) is not taken over, nor its mode changed.
  std::error_code error;
  std::filesystem::create_directories(scratch.parent_path(), error);
  if (!error && ::mkdir(scratch.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::error_code(errno, std::generic_category());
  }
  struct stat info {};
  if (!error && ::lstat(scratch.c_str(), &info) != 0) error = std::error_code(errno, std::generic_category());
  if (!error && !S_ISDIR(info.st_mode)) error = std::make_error_code(std::errc::not_a_directory);
  if (!error && ::chmod(scratch.c_str(), 0700) != 0) error = std::error_code(errno, std::generic_category());
  if (error) {
    return util::fail(util::kind_of_errno(error.value()),
                      "cannot create " + util::to_valid_utf8(scratch.native()) + ": " + error.message());
  }

  // DuckDB's library is read here, before this thread is confined to the chat's folders.
  if (auto loaded = duckdb_library::load(); !loaded) {
    return util::fail(ErrorKind::unavailable, "cannot start DuckDB: " + loaded.error().sentence);
  }
  // From here on DuckDB's threads open nothing but regular files and folders.
  if (auto checked = duckdb_opens::check_from_now_on(); !checked) {
    return util::fail(ErrorKind::unavailable, "cannot start DuckDB: " + checked.error().sentence);
  }

  // DuckDB cannot fail to start gracefully for want of descriptors: its clean-up throws from a destructor
  // and ends the process. It is started only with room to spare.
  if (int error = platform::descriptors_short(kEngineDescriptorHeadroom)) {
    return std::unexpected(util::Error::from_errno(error, "cannot start DuckDB: "));
  }

  // Confined before DuckDB starts, so that its worker threads, started from here, are confined too. A
  // kernel that cannot confine leaves DuckDB's own check of the paths.
  std::vector<platform::Fd> opened_roots;
  std::vector<int> readable(root_dirs.begin(), root_dirs.end());
  if (root_dirs.empty()) {
    for (const auto& root : roots) {
      platform::Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir) readable.push_back(dir.get());
      opened_roots.push_back(std::move(dir));
    }
  }
  platform::Fd scratch_dir(::open(scratch.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  duckdb_opens::keep_out(std::move(keep_out), scratch_dir.get());
  if (scratch_dir) {
    const int writable[] = {scratch_dir.get()};
    confined_ = platform::confine::thread_to(readable, writable).has_value();
  }
  return {};
}

}  // namespace local_data
