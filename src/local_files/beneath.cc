#include "local_files/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include "local_files/own_places.h"

namespace local_files::beneath {
namespace {

// Set once openat2 turned out to be missing (an old kernel, or a sandbox that filters it): a fact about the
// system the process runs on, learnt once.
std::atomic<bool> kernel_lacks_openat2{false};

// Links met while following one path; the kernel's own limit.
constexpr int kMostLinks = 40;

std::expected<platform::Fd, int> with_openat2(int folder, std::string_view relative, int flags, Links links,
                                              mode_t mode) {
  std::string name = relative.empty() ? std::string(".") : std::string(relative);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links == Links::none ? RESOLVE_NO_SYMLINKS : 0);
  // EAGAIN: a rename elsewhere in the tree raced the lookup; the kernel asks to try again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    long fd = ::syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how);
    if (fd >= 0) return platform::Fd(static_cast<int>(fd));
    if (errno != EAGAIN) return std::unexpected(errno);
  }
  return std::unexpected(EAGAIN);
}

std::deque<std::string> split(std::string_view path) {
  std::deque<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto name = path.substr(0, slash);
    if (!name.empty()) out.emplace_back(name);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The target of a link, or none when `name` is no link.
std::optional<std::string> link_target(int dir, const std::string& name) {
  std::string target(4096, '\0');
  ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// One name at a time, each opened without following links; a link is read and its target put in front of
// the names still to go, and ".." climbs back through the folders already opened, never above the start.
std::expected<platform::Fd, int> with_component_walk(int folder, std::string_view relative, int flags, Links links,
                                                     mode_t mode, const own_places::OwnPlaces* keep_out) {
  std::vector<platform::Fd> opened;  // the folders below `folder` on the way, innermost last
  auto current = [&] { return opened.empty() ? folder : opened.back().get(); };
  auto pending = split(relative);
  int links_followed = 0;
  auto follow = [&](const std::string& name) -> std::expected<void, int> {
    auto target = link_target(current(), name);
    if (!target) return std::unexpected(-1);  // not a link: the caller keeps its own error
    if (links == Links::none || ++links_followed > kMostLinks) return std::unexpected(ELOOP);
    if (target->starts_with('/')) return std::unexpected(EXDEV);
    auto names = split(*target);
    pending.insert(pending.begin(), names.begin(), names.end());
    return {};
  };
  if (pending.empty()) pending.emplace_back(".");
  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    bool last = pending.empty();
    if (name == "." && !last) continue;
    if (name == "..") {
      if (opened.empty()) return std::unexpected(EXDEV);
      opened.pop_back();
      if (last) pending.emplace_back(".");
      continue;
    }
    if (!last) {
      platform::Fd next(::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next) {
        if (keep_out && keep_out->is_own(next.get())) return std::unexpected(EXDEV);
        opened.push_back(std::move(next));
        continue;
      }
      int error = errno;
      if (auto followed = follow(name); followed) continue;
      else if (followed.error() != -1)
        return std::unexpected(followed.error());
      return std::unexpected(error);
    }
    if (keep_out && (flags & (O_WRONLY | O_RDWR | O_TRUNC))) {
      // Judged before the open, which would already cut or create it; the open is judged again after.
      platform::Fd look(::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (look && keep_out->is_own(look.get())) return std::unexpected(EXDEV);
    }
    platform::Fd file(::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    int error = errno;
    if (file && (flags & O_PATH) && !(flags & O_NOFOLLOW)) {
      // Opened with the O_NOFOLLOW added above, O_PATH gives the link itself, which a caller that asked for
      // O_PATH alone does not want: follow it like any other. One that asked for O_NOFOLLOW too gets the
      // link, as openat2 gives it; the link leads nowhere until someone follows it, through here again.
      struct stat info;
      if (::fstat(file.get(), &info) == 0 && S_ISLNK(info.st_mode)) {
        file.reset();
        error = ELOOP;
      }
    }
    if (file && keep_out && keep_out->is_own(file.get())) return std::unexpected(EXDEV);
    if (file) return file;
    // A caller that asked for O_NOFOLLOW or O_EXCL wants the last link itself, as openat2 would.
    if ((error == ELOOP || error == ENOTDIR) && !(flags & (O_NOFOLLOW | O_EXCL))) {
      if (auto followed = follow(name); followed) continue;
      else if (followed.error() != -1)
        return std::unexpected(followed.error());
    }
    return std::unexpected(error);
  }
  return std::unexpected(ENOENT);
}

}  // namespace

std::expected<platform::Fd, int> open(int folder, std::string_view relative, int flags, Links links, mode_t mode,
                                      const own_places::OwnPlaces* keep_out, Walk walk) {
  if (relative.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  // The kernel's walk shows none of the folders it passes, so a walk that must judge each goes name by name.
  if (keep_out) return with_component_walk(folder, relative, flags, links, mode, keep_out);
  if (walk == Walk::kernel_first && !kernel_lacks_openat2.load(std::memory_order_relaxed)) {
    auto opened = with_openat2(folder, relative, flags, links, mode);
    if (opened || opened.error() != ENOSYS) return opened;
    kernel_lacks_openat2.store(true, std::memory_order_relaxed);
  }
  return with_component_walk(folder, relative, flags, links, mode, nullptr);
}

std::string fd_path(int fd, bool for_child) {
  return (for_child ? "/proc/" + std::to_string(::getpid()) : std::string("/proc/self")) + "/fd/" + std::to_string(fd);
}

std::expected<platform::Fd, int> reopen(int fd, int flags) {
  platform::Fd again(::open(fd_path(fd).c_str(), flags | O_CLOEXEC));
  if (!again) return std::unexpected(errno);
  return again;
}

bool names_file(std::string_view path, int fd) {
  if (!path.starts_with('/')) return false;
  platform::Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return false;
  path.remove_prefix(1);
  auto named = open(top.get(), path, O_PATH, Links::none);
  struct stat now, held;
  if (!named || ::fstat(named->get(), &now) != 0 || ::fstat(fd, &held) != 0) return false;
  return now.st_dev == held.st_dev && now.st_ino == held.st_ino && (now.st_mode & S_IFMT) == (held.st_mode & S_IFMT);
}

}  // namespace local_files::beneath
