// Text in UTF-16 code units, the units the spreadsheet program counts characters in, and back.
#pragma once

#include <unicode/unistr.h>

#include <string>

namespace formula {

inline icu::UnicodeString utf16(const std::string& s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

inline std::string utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace formula
