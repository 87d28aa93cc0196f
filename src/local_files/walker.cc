#include "local_files/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "local_files/access.h"
#include "local_files/own_places.h"
#include "platform/fd.h"

namespace local_files::walker {
namespace {

struct RawEntry {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

struct Named {
  std::size_t offset;  // of the name in the folder's names
  unsigned char type;
  ino_t inode;
};

// Reads every name of a folder into `names` (each NUL-terminated) with its type; 0 or the error number.
int read_names(int folder, std::string& names, std::vector<Named>& children) {
  // The descriptor may have been read before (a folder opened again): start from its beginning.
  if (::lseek(folder, 0, SEEK_SET) < 0) return errno;
  alignas(RawEntry) char buffer[32768];
  for (;;) {
    long got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    for (long at = 0; at < got;) {
      const auto* raw = reinterpret_cast<const RawEntry*>(buffer + at);
      at += raw->length;
      std::string_view name(raw->name);
      if (name == "." || name == "..") continue;
      children.push_back({names.size(), raw->type, static_cast<ino_t>(raw->inode)});
      names.append(name);
      names.push_back('\0');
    }
  }
}

// An entry whose type the file system does not report in the listing is looked at; ENOENT when it is gone.
int own_type(int folder, const char* name, unsigned char& type) {
  if (type != DT_UNKNOWN) return 0;
  struct stat info;
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISREG(info.st_mode) ? DT_REG : S_ISLNK(info.st_mode) ? DT_LNK : DT_FIFO;
  return 0;
}

bool vanished(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ESTALE; }

// Whether the entry is one of the program's own places; the inode of the listing spares a look at the rest.
bool own_place(const own_places::OwnPlaces* keep_out, int folder, const char* name, ino_t inode) {
  if (!keep_out || !keep_out->may_be_own(inode)) return false;
  struct stat info;
  return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && keep_out->is_own(info);
}

struct Frame {
  int fd = -1;         // -1 while closed to make room
  platform::Fd owned;  // empty for the starting folder, which belongs to the caller
  dev_t device = 0;
  ino_t inode = 0;
  std::size_t path_length = 0;
  std::string names;
  std::vector<Named> children;
  std::size_t next = 0;
};

class Walker {
 public:
  Walker(const Walk& walk, std::string_view start_path) : walk_(walk), path_(start_path) {}

  bool run(int start) {
    if (walk_.keep_out && walk_.keep_out->is_own(start)) return true;
    Frame root;
    root.fd = start;
    root.path_length = path_.size();
    if (int error = read_names(start, root.names, root.children)) return walk_.on_error(path_, error) == Go::on;
    frames_.push_back(std::move(root));
    while (!frames_.empty()) {
      std::size_t depth = frames_.size();
      Frame& frame = frames_.back();
      if (frame.next == frame.children.size()) {
        frames_.pop_back();
        continue;
      }
      if (frame.fd < 0 && !reopen(depth - 1)) {
        frames_.pop_back();  // the folder itself went away meanwhile: nothing more of it to show
        continue;
      }
      auto [offset, type, inode] = frame.children[frame.next++];
      const char* name = frame.names.data() + offset;
      if (own_place(walk_.keep_out, frame.fd, name, inode)) continue;
      path_.resize(frame.path_length);
      if (path_.empty() || path_.back() != '/') path_.push_back('/');
      path_.append(name);
      if (int error = own_type(frame.fd, name, type)) {
        if (vanished(error)) continue;
        if (walk_.on_error(path_, error) == Go::stop) return false;
        continue;
      }
      bool is_dir = type == DT_DIR;
      auto go = walk_.on_entry(Entry{path_, name, frame.fd, is_dir, type == DT_REG, depth});
      if (go == Go::stop) return false;
      if (go == Go::on && is_dir && depth < walk_.max_depth && !enter(frames_.back().fd, name)) return false;
    }
    return true;
  }

 private:
  std::size_t open_count() const {
    std::size_t n = 0;
    for (const auto& f : frames_) n += f.fd >= 0;
    return n;
  }

  // Closes the shallowest folders (never the start, nor `keep`) until `wanted` more fit.
  void make_room(std::size_t wanted, std::size_t keep) {
    for (std::size_t i = 1; i < frames_.size() && open_count() + wanted > walk_.most_open; ++i) {
      if (i == keep || frames_[i].fd < 0) continue;
      frames_[i].owned.reset();
      frames_[i].fd = -1;
    }
  }

  // Opens the folder `name` of the folder open as `parent` and goes into it. False when a callback stops.
  bool enter(int parent, const char* name) {
    make_room(1, frames_.size() - 1);
    platform::Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Frame frame;
    int error = fd ? 0 : errno;
    struct stat info;
    if (!error && ::fstat(fd.get(), &info) != 0) error = errno;
    if (!error) error = read_names(fd.get(), frame.names, frame.children);
    if (error) return vanished(error) || walk_.on_error(path_, error) == Go::on;
    // A mount point lists the inode it covers; the folder opened is the one that counts.
    if (walk_.keep_out && walk_.keep_out->is_own(info)) return true;
    frame.fd = fd.get();
    frame.owned = std::move(fd);
    frame.device = info.st_dev;
    frame.inode = info.st_ino;
    frame.path_length = path_.size();
    frames_.push_back(std::move(frame));
    return true;
  }

  // Opens frame `k` again from its nearest open ancestor, one name at a time; false when it is no longer
  // there or is no longer the same folder.
  bool reopen(std::size_t k) {
    std::size_t j = k;
    while (frames_[j].fd < 0) --j;  // the start is always open
    make_room(2, j);
    int current = frames_[j].fd;
    platform::Fd held;
    for (std::size_t m = j + 1; m <= k; ++m) {
      std::string name = path_.substr(0, frames_[m].path_length).substr(frames_[m - 1].path_length);
      if (name.starts_with('/')) name.erase(0, 1);
      platform::Fd next(::openat(current, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return false;
      held = std::move(next);
      current = held.get();
    }
    struct stat info;
    if (::fstat(current, &info) != 0 || info.st_dev != frames_[k].device || info.st_ino != frames_[k].inode) {
      return false;
    }
    frames_[k].fd = held.get();
    frames_[k].owned = std::move(held);
    return true;
  }

  const Walk& walk_;
  std::string path_;
  std::vector<Frame> frames_;
};

}  // namespace

int Entry::lstat(struct stat& info) const {
  return ::fstatat(folder, name.data(), &info, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

bool below(int start, std::string_view start_path, const Walk& walk) {
  if (walk.max_depth == 0) return true;
  return Walker(walk, start_path).run(start);
}

std::expected<std::vector<Child>, int> read_folder(int folder, const own_places::OwnPlaces* keep_out) {
  std::string names;
  std::vector<Named> raw;
  if (int error = read_names(folder, names, raw)) return std::unexpected(error);
  std::vector<Child> children;
  children.reserve(raw.size());
  for (auto [offset, type, inode] : raw) {
    const char* name = names.data() + offset;
    if (own_place(keep_out, folder, name, inode)) continue;
    if (int error = own_type(folder, name, type); error && vanished(error)) continue;
    children.push_back({name, type == DT_DIR});
  }
  return children;
}

bool out_of_resources(int error) { return util::kind_of_errno(error) == util::ErrorKind::unavailable; }

util::Error failure(std::string_view lead_in, std::string_view path, int error) {
  return util::Error(util::kind_of_errno(error), std::string(lead_in) + "IO error for operation on " +
                                                     std::string(path) + ": " + util::os_error_text(error));
}

}  // namespace local_files::walker
