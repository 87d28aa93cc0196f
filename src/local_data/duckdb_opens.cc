#include "local_data/duckdb_opens.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>

#include "duckdb.h"
#include "local_files/own_places.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace local_data::duckdb_opens {
namespace {

// The machine code of DuckDB's library; zero until it is found.
std::atomic<std::uintptr_t> code_begin{0};
std::atomic<std::uintptr_t> code_end{0};

bool called_from_duckdb(const void* return_address) {
  const auto at = reinterpret_cast<std::uintptr_t>(return_address);
  return at >= code_begin.load(std::memory_order_acquire) && at < code_end.load(std::memory_order_acquire);
}

bool readable_kind(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode));
}

int refuse(int fd, int error = ENXIO) {
  if (fd >= 0) ::close(fd);
  errno = error;
  return -1;
}

// The own places and the scratch folders allowed inside them; fixed storage, since the check must not
// allocate while DuckDB's allocator may be starting.
struct Fence {
  util::Mutex mutex;
  std::shared_ptr<const local_files::own_places::OwnPlaces> own GUARDED_BY(mutex);
  struct stat scratch[64] GUARDED_BY(mutex);
  std::size_t scratches GUARDED_BY(mutex) = 0;
};

Fence& fence() {
  static Fence instance;
  return instance;
}

// Whether the file open as `fd` is an own place or lies below one, and not below a scratch folder.
bool reaches_own(int fd) {
  auto& f = fence();
  std::shared_ptr<const local_files::own_places::OwnPlaces> own;
  {
    util::Lock lock(f.mutex);
    own = f.own;
  }
  if (!own) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || own->is_own(info)) return true;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  ssize_t n = ::readlink(proc, path, sizeof path - 1);
  if (n <= 0 || path[0] != '/') return true;  // what cannot be told is not let through
  path[n] = '\0';
  for (ssize_t i = n - 1; i > 0; --i) {
    if (path[i] != '/') continue;
    path[i] = '\0';
    struct stat above {};
    if (::lstat(path, &above) != 0) return true;  // moved meanwhile
    {
      util::Lock lock(f.mutex);
      for (std::size_t k = 0; k < f.scratches; ++k) {
        if (f.scratch[k].st_dev == above.st_dev && f.scratch[k].st_ino == above.st_ino) return false;
      }
    }
    if (own->is_own(above)) return true;
  }
  return false;
}

// No allocation, no lock: DuckDB's memory allocator may open files while it starts.
int checked_open(const char* path, int flags, mode_t mode) {
  // A descriptor of the path alone opens nothing (no device acts on it, no pipe waits), and tells the kind
  // of what is there now. A file still to be created is not there yet.
  int probe = ::openat(AT_FDCWD, path, O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW));
  if (probe >= 0) {
    const bool readable = readable_kind(probe);
    ::close(probe);
    if (!readable) return refuse(-1);
  }
  // The file may have been swapped since: the real open does not wait, and its descriptor is judged again.
  // Close-on-exec whatever the engine asked: no program started meanwhile may hold the catalog's files.
  int fd = ::openat(AT_FDCWD, path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return fd;
  if (!readable_kind(fd)) return refuse(fd);
  if (reaches_own(fd)) return refuse(fd, EACCES);
  if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

struct Search {
  std::uintptr_t inside = 0;
  std::uintptr_t begin = 0, end = 0;
};

int find_code(dl_phdr_info* info, size_t, void* data) {
  auto& search = *static_cast<Search*>(data);
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& segment = info->dlpi_phdr[i];
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (segment.p_type == PT_LOAD && search.inside >= start && search.inside < start + segment.p_memsz) holds = true;
  }
  if (!holds) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || !(segment.p_flags & PF_X)) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (search.begin == 0 || start < search.begin) search.begin = start;
    if (start + segment.p_memsz > search.end) search.end = start + segment.p_memsz;
  }
  return 1;
}

}  // namespace

util::Expected<void> check_from_now_on() {
  static std::once_flag once;
  static bool found = false;
  std::call_once(once, [] {
    // The version text lives in DuckDB's library itself, wherever the program's own references to DuckDB's
    // functions lead.
    Search search{.inside = reinterpret_cast<std::uintptr_t>(duckdb_library_version())};
    ::dl_iterate_phdr(find_code, &search);
    if (search.begin == 0 || search.end <= search.begin) return;
    code_end.store(search.end, std::memory_order_release);
    code_begin.store(search.begin, std::memory_order_release);
    found = true;
  });
  if (!found) return util::fail(util::ErrorKind::unavailable, "cannot find DuckDB's code to check the files it opens");
  return {};
}

void keep_out(std::shared_ptr<const local_files::own_places::OwnPlaces> own, int scratch) {
  auto& f = fence();
  struct stat info {};
  bool known = scratch >= 0 && ::fstat(scratch, &info) == 0;
  util::Lock lock(f.mutex);
  f.own = std::move(own);
  if (!known) return;
  for (std::size_t k = 0; k < f.scratches; ++k) {
    if (f.scratch[k].st_dev == info.st_dev && f.scratch[k].st_ino == info.st_ino) return;
  }
  // Beyond the storage the oldest scratch folder gives way: its engine is long gone by then.
  if (f.scratches == std::size(f.scratch)) {
    std::copy(std::begin(f.scratch) + 1, std::end(f.scratch), std::begin(f.scratch));
    --f.scratches;
  }
  f.scratch[f.scratches++] = info;
}

std::optional<std::string> refusal_in(std::string_view duckdb_error) {
  constexpr std::string_view kLead = "Cannot open file \"";
  constexpr std::string_view kCause = "\": No such device or address";
  const auto lead = duckdb_error.find(kLead);
  if (lead == std::string_view::npos) return std::nullopt;
  const auto path_begin = lead + kLead.size();
  const auto cause = duckdb_error.find(kCause, path_begin);
  if (cause == std::string_view::npos) return std::nullopt;
  return not_a_regular_file(duckdb_error.substr(path_begin, cause - path_begin));
}

std::string not_a_regular_file(std::string_view path) {
  return util::to_valid_utf8(path) + " is not a regular file; only regular files can be read here";
}

}  // namespace local_data::duckdb_opens

// Every call of open in the process comes here: the program's executable defines it, so it comes before the
// C library's in the order the dynamic linker looks symbols up. Only DuckDB's own calls are checked; all
// others pass through unchanged (open is openat from the current folder).
extern "C" int dalmet_open(const char* path, int flags, ...) __asm__("open");
extern "C" int dalmet_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  if (local_data::duckdb_opens::called_from_duckdb(__builtin_return_address(0))) {
    return local_data::duckdb_opens::checked_open(path, flags, mode);
  }
  return ::openat(AT_FDCWD, path, flags, mode);
}
