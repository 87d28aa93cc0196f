/*
 * Checks, repairs and rewrites byte strings that may not be valid UTF-8. Most of it walks the text
 * with ICU's U8_NEXT, which moves on by at least one byte and gives a negative code point for an
 * ill-formed sequence. The checks treat such a sequence as a "no" or a place to stop, while
 * to_lower and quoted_text run to_valid_utf8 first and so walk well-formed text. Nothing is kept
 * between calls.
 */
#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace util {

bool is_white_space(char32_t c) {
  // Below 0x80 the white space is the space and 0x09 to 0x0D, so ICU's lookup is needed only above
  // that.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// An ill-formed sequence counts as content, so a name made of one stray byte is not blank.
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

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto end = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < end;) {
    if (static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]) < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, end, c);
    if (c < 0) return false;
  }
  return true;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // A plain char may be negative and would then index before the table; as unsigned, 0xAF gives
    // "af".
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

std::size_t code_points(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx and are skipped, so "é" (C3 A9) counts as 1.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string to_valid_utf8(std::string_view bytes) {
  // Most names and paths are ASCII: those need no decoding at all.
  if (is_ascii(bytes)) return std::string(bytes);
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
  // The counting pass: "a", a stray 0xFF and "b" make 1 + 3 + 1 = 5 bytes. Both passes share one
  // walk, so the size reserved is the size appended.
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
      // U+FFFD in UTF-8: one for each ill-formed stretch, however many bytes U8_NEXT took for it.
      out.append("\xEF\xBF\xBD");
    }
  });
  return out;
}

}  // namespace util

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace util {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  auto valid = to_valid_utf8(text);
  std::string out;
  // The root locale keeps the result the same under every user locale. The length may change:
  // U+0130 takes two bytes and becomes "i" with a combining dot, three bytes.
  icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string valid = util::to_valid_utf8(text);
  const auto* s = reinterpret_cast<const uint8_t*>(valid.data());
  int32_t length = static_cast<int32_t>(valid.size());
  std::string out = "\"";
  for (int32_t i = 0; i < length;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // Each `continue` goes on with the for loop, whose index is already past this character; only
    // the default case reaches the category test.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    auto category = u_charType(c);
    bool printable =
        c == ' ' || !(category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || category == U_UNASSIGNED ||
                      category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR ||
                      category == U_PARAGRAPH_SEPARATOR || category == U_PRIVATE_USE_CHAR || category == U_SURROGATE ||
                      category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK);
    if (printable) {
      out.append(valid, static_cast<size_t>(start), static_cast<size_t>(i - start));
    } else {
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
      out += escaped;
    }
  }
  return out + "\"";
}

// The result is a view into the caller's bytes and lives no longer than they do. An ill-formed
// sequence ends the trimming on its side, so it is kept.
std::string_view trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = length;
  // Stopping at `begin` makes text of nothing but white space come out empty.
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, 0, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// The caller passes a code point of at most U+10FFFF, as the value is not checked here. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace util
