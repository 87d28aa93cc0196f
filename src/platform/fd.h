// An owned file descriptor, closed when its owner goes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Hands the descriptor to a new owner (a directory stream, an explicit close).
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `bytes`, going on after interruptions and short writes; 0, or the error that stopped it.
inline int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Why a file was not read whole: the system's error number, or EFBIG with the size the file was found to
// have past the limit (as measured, or as far as it was read once it grew).
struct ReadFailure {
  int error;
  std::uint64_t size = 0;
};

// The rest of the file open as `fd`, read into one block of the file's measured size: growing a string by
// doubling would hold up to twice the file, and the old block too while it moves. A file of more than
// `limit` bytes is refused before it is read, and so is one that grows past it while it is read.
inline std::expected<std::string, ReadFailure> read_all(int fd, std::uint64_t limit) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(ReadFailure{errno});
  const auto measured = static_cast<std::uint64_t>(info.st_size > 0 ? info.st_size : 0);
  if (measured > limit) return std::unexpected(ReadFailure{EFBIG, measured});
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(measured));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ReadFailure{errno});
    if (n == 0) return bytes;
    const std::uint64_t reached = bytes.size() + static_cast<std::uint64_t>(n);
    if (reached > limit) return std::unexpected(ReadFailure{EFBIG, reached});
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Whether `count` more descriptors can be opened now: 0 when they can, else the system's error for the
// first that cannot (too many open files in the process or in the system).
inline int descriptors_short(std::size_t count) {
  std::vector<Fd> held;
  held.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    held.push_back(std::move(fd));
  }
  return 0;
}

}  // namespace platform
