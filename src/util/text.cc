#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace util {

bool is_blank(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const std::size_t length = bytes.size();
  // The length of the result is counted first, so that it is made in one block: each bad byte takes three
  // bytes in its place, and growing by doubling would hold several times a large file while it moves.
  auto for_each_sequence = [&](auto&& visit) {
    const auto end = static_cast<int32_t>(length);
    int32_t i = 0;
    while (i < end) {
      const int32_t start = i;
      UChar32 c;
      U8_NEXT(s, i, end, c);
      visit(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start), c >= 0);
    }
  };
  std::size_t size = 0;
  bool valid = true;
  for_each_sequence([&](std::size_t, std::size_t n, bool ok) {
    size += ok ? n : 3;
    valid = valid && ok;
  });
  if (valid) return std::string(bytes);
  std::string out;
  out.reserve(size);
  for_each_sequence([&](std::size_t start, std::size_t n, bool ok) {
    if (ok) {
      out.append(bytes.substr(start, n));
    } else {
      out.append("\xEF\xBF\xBD");
    }
  });
  return out;
}

}  // namespace util

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace util {

std::string to_lower(std::string_view text) {
  auto valid = to_valid_utf8(text);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace util
