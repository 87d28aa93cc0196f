// Text helpers for what the program receives from outside: names, paths and keys that may not be valid
// UTF-8 or may be only white space.
#pragma once

#include <string>
#include <string_view>

namespace util {

// Whether the code point is Unicode white space (the White_Space property).
bool is_white_space(char32_t c);

// True when the text is empty or holds only Unicode white space.
bool is_blank(std::string_view text);

// True when every byte of the text is ASCII (below 0x80).
bool is_ascii(std::string_view text);

// The bytes as two lower-case hexadecimal digits each.
std::string lower_hex(std::string_view bytes);

// The characters of UTF-8 text: its bytes that do not continue a sequence.
std::size_t code_points(std::string_view text);

// True when every byte sequence of the text is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace util

namespace util {

// Full Unicode lower-casing (no locale rules); invalid bytes become U+FFFD first. ASCII text, the most
// common, is lower-cased without a round trip through ICU.
std::string to_lower(std::string_view text);

// A-Z to a-z, every other byte as it is, whatever the locale: for keys, names and syntax that are ASCII
// by definition (file extensions, SQL words, format codes, header names).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// The text between double quotes, quotes and backslashes escaped, tab, line feed, carriage return and NUL
// as \t, \n, \r and \0, and characters that do not print on their own (controls, separators other than
// the space, combining marks, unassigned ones) as \u{hex}; invalid UTF-8 shows as U+FFFD.
std::string quoted_text(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// The UTF-8 sequence at `at`: its code point and length when it is a shortest-form sequence of at most U+10FFFF
// (a surrogate encoded on its own decodes, for callers that show or refuse it themselves); `incomplete` when the
// text ends inside a sequence that is valid so far, `bad` otherwise. Inline: XML scanning calls it per character.
struct Utf8Sequence {
  enum Status { ok, incomplete, bad } status;
  char32_t code;
  std::size_t length;
};
inline Utf8Sequence decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {Utf8Sequence::ok, lead, 1};
  std::size_t length = 0;
  char32_t code = 0, lowest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F, lowest = 0x80;
  else if (lead >= 0xE0 && lead <= 0xEF)
    length = 3, code = lead & 0x0F, lowest = 0x800;
  else if (lead >= 0xF0 && lead <= 0xF4)
    length = 4, code = lead & 0x07, lowest = 0x10000;
  else
    return {Utf8Sequence::bad, 0, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) return {Utf8Sequence::incomplete, 0, length};
    if ((byte(i) & 0xC0) != 0x80) return {Utf8Sequence::bad, 0, length};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < lowest || code > 0x10FFFF) return {Utf8Sequence::bad, 0, length};
  return {Utf8Sequence::ok, code, length};
}

// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace util
