// The characters an XML document may hold, and the number a character reference ("&#65;", "&#x41;") names:
// the tokenizer, the scanner and the document text reader each judge references by these.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace package {

// Whether XML 1.0 allows `c` in a document, written out or as a reference.
inline bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// The digits at the start of `text`, the text after a reference's "&#": hexadecimal when an "x" leads.
// `code` is their value, or 0x110000 for any value beyond Unicode; `end` is where they stop, the ';' of a
// well-formed reference.
struct NumericReference {
  std::uint32_t code = 0;
  std::size_t digits = 0;
  std::size_t end = 0;
};
inline NumericReference numeric_reference(std::string_view text) {
  const bool hex = !text.empty() && text[0] == 'x';
  NumericReference out;
  for (out.end = hex ? 1 : 0; out.end < text.size(); ++out.end, ++out.digits) {
    const char c = text[out.end];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<std::uint32_t>(c - '0');
    else if (hex && c >= 'a' && c <= 'f')
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F')
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    else
      break;
    out.code = std::min<std::uint32_t>(out.code * (hex ? 16 : 10) + digit, 0x110000);
  }
  return out;
}

}  // namespace package
