// Percent-encoding for addresses: the one writer of "%XX" that the address parser and the upload
// addresses share, each with its own set of bytes to encode.
#pragma once

#include <string>
#include <string_view>

namespace util {

// The text with every byte for which `encoded(byte)` holds written as "%" and two upper-case hex digits,
// and every other byte as it is.
template <class Encoded>
std::string percent_encode(std::string_view text, Encoded encoded) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (encoded(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace util
