#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "platform/fd.h"
#include "platform/read_file.h"
#include "util/text.h"
#include "util/uuid.h"

namespace platform {

namespace {

constexpr std::size_t kLongestName = 255;

}  // namespace

std::string temporary_name(std::string_view name) {
  std::string id = util::uuid_v4();
  std::erase(id, '-');
  std::string shown = util::to_valid_utf8(name);
  // A name near the system's limit still leaves room for the hidden prefix and the suffix.
  const std::size_t room = kLongestName - (1 + 8 + id.size() + 4);
  if (shown.size() > room) {
    shown.resize(room);
    while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
    if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xC0) shown.pop_back();
  }
  return "." + shown + ".dalmet-" + id + ".tmp";
}

mode_t current_umask() {
  std::istringstream status(read_file("/proc/self/status").value_or(std::string()));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      try {
        return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
      } catch (...) {
        break;
      }
    }
  }
  return 022;
}

std::expected<bool, PutFailure> put_file(int dir, const std::string& name, std::string_view bytes, Put how,
                                         NewBits bits) {
  return put_file(
      dir, name, [bytes](const WritePiece& write) { return write(bytes) == 0; }, how, bits);
}

std::expected<bool, PutFailure> put_file(int dir, const std::string& name, const Content& content, Put how,
                                         NewBits new_bits) {
  auto failed = [](PutStep step, int error) { return std::unexpected(PutFailure{step, error}); };
  const std::string temporary = temporary_name(name);
  // Created exclusively and without following a link, so nothing planted under the temporary name is
  // written through; private until it gets the target's own bits.
  Fd file(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return failed(PutStep::create, errno);
  struct RemoveUnlessPut {
    int dir;
    const std::string& name;
    bool put = false;
    ~RemoveUnlessPut() {
      if (!put) ::unlinkat(dir, name.c_str(), 0);
    }
  } temporary_file{dir, temporary};

  int write_error = 0;
  const WritePiece write = [&](std::string_view piece) {
    if (write_error == 0) write_error = write_all(file.get(), piece);
    return write_error;
  };
  if (!content(write)) return write_error != 0 ? failed(PutStep::write, write_error) : failed(PutStep::content, 0);
  if (::fsync(file.get()) != 0) return failed(PutStep::write, errno);
  // The target keeps its permission bits (never the ones that run a file as its owner); a new file gets
  // the ones asked for.
  struct stat target;
  mode_t bits = new_bits == NewBits::owner_only ? 0600 : 0666 & ~current_umask();
  if (::fstatat(dir, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(target.st_mode)) {
    bits = target.st_mode & 01777;
  }
  if (::fchmod(file.get(), bits) != 0) return failed(PutStep::write, errno);
  // Some file systems report a failed write only when the file is closed.
  if (::close(file.release()) != 0) return failed(PutStep::write, errno);

  if (how == Put::only_new) {
    // Never over a file that appeared meanwhile. Where the file system lacks the no-replace rename, a
    // hard link is just as exclusive; the temporary name then goes with its guard.
    if (::renameat2(dir, temporary.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
      temporary_file.put = true;
    } else if (errno == EEXIST) {
      return false;
    } else if (errno != EINVAL && errno != ENOSYS) {
      return failed(PutStep::replace, errno);
    } else if (::linkat(dir, temporary.c_str(), dir, name.c_str(), 0) != 0) {
      if (errno == EEXIST) return false;
      return failed(PutStep::replace, errno);
    }
  } else {
    if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) return failed(PutStep::replace, errno);
    temporary_file.put = true;
  }
  // The rename lives in the folder: without this a power cut could bring back the old entry, or an entry
  // for a file whose data never reached the disk. The file is in place either way, so a failure here is
  // not reported.
  (void)::fsync(dir);
  return true;
}

}  // namespace platform
