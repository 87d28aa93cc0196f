// Text helpers for what the program receives from outside: names, paths and keys that may not be valid
// UTF-8 or may be only white space.
#pragma once

#include <string>
#include <string_view>

namespace util {

// True when the text is empty or holds only Unicode white space.
bool is_blank(std::string_view text);

// True when every byte sequence of the text is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace util

namespace util {

// Full Unicode lower-casing (no locale rules); invalid bytes become U+FFFD first.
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

// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t c);

}  // namespace util
