#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace util {

void Log::write(std::string_view message) const {
  if (path_.empty()) return;
  // The name is fixed and lives in a shared folder: never follow a link planted there, never wait on a pipe
  // planted there (opening one to write waits for a reader), and keep the file private to the user, since
  // lines name the user's folders.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // In a shared folder another user may have created the file first, to read what we write into it.
  struct stat info;
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return;
  }
  if ((info.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  // One message is one line: a control character inside it (a line break in a file name, say) is
  // written escaped, so no caller's text can forge a line of its own.
  std::string line;
  line.reserve(message.size() + 1);
  for (char c : message) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      line.push_back(c);
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default: line += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  line.push_back('\n');
  // One write call keeps a line whole when several threads log at once (O_APPEND).
  [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void Log::start() const {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  write("=== dalmet-desktop starting ===");
}

}  // namespace util
