// CRC-32C (Castagnoli, reflected, initial value and final exclusive-or all ones), fed piece by piece so a
// file can be checked while it streams past.
#pragma once

#include <cstdint>
#include <string_view>

namespace util {

class Crc32c {
 public:
  void update(std::string_view bytes);
  std::uint32_t value() const { return ~state_; }

 private:
  std::uint32_t state_ = 0xFFFFFFFFu;
};

inline std::uint32_t crc32c(std::string_view bytes) {
  Crc32c crc;
  crc.update(bytes);
  return crc.value();
}

}  // namespace util
