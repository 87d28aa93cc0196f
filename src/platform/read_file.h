// Reading a small file whole, through a descriptor that no child process inherits (a stream library's
// open would hand it down to any program started meanwhile).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/fd.h"

namespace platform {

// The first `limit` bytes of a file (all of it by default). None when the file cannot be opened or read;
// errno then says why.
inline std::optional<std::string> read_file(const std::filesystem::path& path, std::size_t limit = std::string::npos) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char chunk[16384];
  while (text.size() < limit) {
    std::size_t want = std::min(sizeof chunk, limit - text.size());
    ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace platform
