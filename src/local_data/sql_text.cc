/*
 * Escapes names, texts and paths for use in SQL; a path goes through literal_glob first and
 * quote_literal second.
 */
#include "local_data/sql_text.h"

namespace local_data {

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string quote_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string literal_glob(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // A bracket class of one character matches just that character, so a*b becomes a[*]b.
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace local_data
