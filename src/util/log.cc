#include "util/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/thread_annotations.h"

namespace util {
namespace {

// One message as one line: a control character inside it (a line break in a file name, say) is written
// escaped, so no caller's text can forge a line of its own.
std::string line_of(std::string_view message) {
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
  return line;
}

// The log file at `path`, opened to append, when it is ours; -1 otherwise. The name is fixed and lives in
// a shared folder: never follow a link planted there, never wait on a pipe planted there (opening one to
// write waits for a reader), and keep the file private to the user, since lines name the user's folders.
int open_own(const std::filesystem::path& path, struct stat& info) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // In a shared folder another user may have created the file first, to read what we write into it.
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  if ((info.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  return fd;
}

Mutex rotation_mutex;

// Moves the full log at `fd` aside, unless another thread already did. When it cannot be moved (another
// user's file holds the older name), it is emptied instead: the size bound holds either way.
void rotate(const std::filesystem::path& path, const std::filesystem::path& older, int fd, const struct stat& info)
    REQUIRES(rotation_mutex) {
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0 || now.st_dev != info.st_dev || now.st_ino != info.st_ino) return;
  if (std::rename(path.c_str(), older.c_str()) == 0) return;
  [[maybe_unused]] auto emptied = ::ftruncate(fd, 0);
}

}  // namespace

std::filesystem::path Log::older_path() const {
  auto older = path_;
  older += ".1";
  return older;
}

void Log::write(std::string_view message) const {
  if (path_.empty()) return;
  auto line = line_of(message);
  // Threads that each measured the file before the others appended would together write past the bound.
  Lock lock(rotation_mutex);
  struct stat info;
  int fd = open_own(path_, info);
  if (fd < 0) return;
  if (static_cast<std::uint64_t>(info.st_size) + line.size() > size_limit_) {
    rotate(path_, older_path(), fd, info);
    ::close(fd);
    fd = open_own(path_, info);
    if (fd < 0) return;
  }
  // One write call keeps a line whole when several threads log at once (O_APPEND).
  [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void Log::start() const {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  ::unlink(older_path().c_str());
  write("=== dalmet-desktop starting ===");
}

struct LimitedLines::State {
  State(Log log, std::string what, std::size_t lines, Clock::Duration interval, const Clock& clock)
      : log(std::move(log)), what(std::move(what)), lines(lines), interval(interval), clock(clock) {}
  const Log log;
  const std::string what;
  const std::size_t lines;
  const Clock::Duration interval;
  const Clock& clock;
  Mutex mutex;
  Clock::Instant began GUARDED_BY(mutex) = clock.now();
  std::size_t written GUARDED_BY(mutex) = 0;
  std::size_t left_out GUARDED_BY(mutex) = 0;
};

LimitedLines::LimitedLines(Log log, std::string what, std::size_t lines, Clock::Duration interval, const Clock& clock)
    : state_(std::make_unique<State>(std::move(log), std::move(what), lines, interval, clock)) {}

LimitedLines::~LimitedLines() = default;

void LimitedLines::write(std::string_view message) {
  auto& s = *state_;
  auto now = s.clock.now();
  Lock lock(s.mutex);
  if (now - s.began >= s.interval) {
    if (s.left_out > 0) {
      using namespace std::chrono;
      auto interval = s.interval >= seconds(1)
                          ? std::to_string(duration_cast<seconds>(s.interval).count()) + " s"
                          : std::to_string(duration_cast<milliseconds>(s.interval).count()) + " ms";
      s.log.write(s.what + ": " + std::to_string(s.left_out) + " left out in " + interval);
    }
    s.began = now;
    s.written = 0;
    s.left_out = 0;
  }
  if (s.written >= s.lines) {
    ++s.left_out;
    return;
  }
  ++s.written;
  s.log.write(message);
}

}  // namespace util
