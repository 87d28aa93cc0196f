#include "local_files/own_places.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/fd.h"
#include "util/log.h"

namespace local_files::own_places {
namespace {

// More identities than this means a place was made anew over and over; the oldest learnt ones go first,
// never the ones held from the start.
constexpr std::size_t kMostHeld = 256;

// Folders above one another that a climb to the root looks at, far beyond any real depth.
constexpr int kMostLevels = 4096;

}  // namespace

OwnPlaces::OwnPlaces(std::vector<std::string> paths) : paths_(std::move(paths)) {
  refresh();
  from_start_ = held_.size();
}

std::shared_ptr<const OwnPlaces> OwnPlaces::of_program(const platform::AppDirs& dirs, const util::Log& log) {
  std::vector<std::string> paths;
  for (const auto& dir : {dirs.data, dirs.cache}) {
    if (!dir) continue;
    std::error_code ignored;  // one that cannot be made is learnt once something makes it
    if (std::filesystem::create_directories(*dir, ignored)) ::chmod(dir->c_str(), 0700);
    paths.push_back(dir->string());
  }
  if (!log.path().empty()) paths.push_back(log.path().string());
  return std::make_shared<const OwnPlaces>(std::move(paths));
}

void OwnPlaces::refresh() const {
  util::Lock lock(mutex_);
  for (const auto& path : paths_) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || holds_locked(info.st_dev, info.st_ino)) continue;
    if (held_.size() >= kMostHeld) held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(from_start_));
    held_.push_back({info.st_dev, info.st_ino});
  }
}

bool OwnPlaces::holds_locked(dev_t device, ino_t inode) const {
  return std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.device == device && h.inode == inode; });
}

bool OwnPlaces::is_own(const struct stat& info) const {
  util::Lock lock(mutex_);
  return holds_locked(info.st_dev, info.st_ino);
}

bool OwnPlaces::is_own(int fd) const {
  struct stat info;
  return ::fstat(fd, &info) == 0 && is_own(info);
}

bool OwnPlaces::may_be_own(ino_t inode) const {
  util::Lock lock(mutex_);
  return std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.inode == inode; });
}

std::expected<bool, int> OwnPlaces::holds_folder(int dir) const {
  struct stat info;
  if (::fstat(dir, &info) != 0) return std::unexpected(errno);
  platform::Fd current;
  int at = dir;
  for (int level = 0; level < kMostLevels; ++level) {
    if (is_own(info)) return true;
    platform::Fd parent(::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above;
    if (!parent || ::fstat(parent.get(), &above) != 0) return std::unexpected(errno);
    if (above.st_dev == info.st_dev && above.st_ino == info.st_ino) return false;  // the root
    current = std::move(parent);
    at = current.get();
    info = above;
  }
  return true;  // deeper than any real folder: not let through
}

bool OwnPlaces::on_the_way(int dir, std::string_view relative) const {
  platform::Fd current;
  int at = dir;
  while (!relative.empty()) {
    auto slash = relative.find('/');
    std::string name(relative.substr(0, slash));
    relative.remove_prefix(slash == std::string_view::npos ? relative.size() : slash + 1);
    if (name.empty() || name == ".") continue;
    // A checked path holds no ".."; should one come, it could climb out of what was judged.
    if (name == "..") return true;
    platform::Fd next(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return false;
    struct stat info;
    if (::fstat(next.get(), &info) != 0) return true;
    if (is_own(info)) return true;
    if (!S_ISDIR(info.st_mode)) return false;
    current = std::move(next);
    at = current.get();
  }
  return false;
}

util::Error denied(std::string_view path) {
  return {util::ErrorKind::denied, "access denied: '" + std::string(path) +
                                       "' is inside Dalmet's own files (its data, cache or log), which no command "
                                       "may reach"};
}

}  // namespace local_files::own_places
