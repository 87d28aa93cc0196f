// Reading an open file whole, within a limit.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>

namespace util {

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

}  // namespace util
