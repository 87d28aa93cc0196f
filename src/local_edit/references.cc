#include "local_edit/references.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "local_edit/xlsx_patch.h"
#include "package/xml_tokens.h"
#include "util/text.h"

namespace local_edit::references {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A bare reference such as Data!A1 counts only when the name is not the tail of a longer name
// (MyData!A1, Old.Data!A1, my_Data!A1).
bool starts_a_name(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<std::int32_t>(at);
  UChar32 c;
  U8_PREV(s, 0, i, c);
  if (c == '.' || c == '_') return false;
  if (c < 0) return true;
  const auto category = u_charType(c);
  const bool numeric = category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
  return !numeric && !u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

// A byte that may be part of a sheet name written without quotes; bytes of other scripts count as letters.
bool bare_name_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || c == '_' ||
         c == '.';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A quoted name that opens at `open`: its inside with doubled apostrophes undone, and where its closing
// apostrophe is; nothing when the text ends first.
struct Quoted {
  std::string inside;
  std::size_t close;
};
std::optional<Quoted> quoted_at(std::string_view text, std::size_t open) {
  Quoted out;
  for (std::size_t at = open + 1; at < text.size(); ++at) {
    if (text[at] != '\'') {
      out.inside += text[at];
    } else if (at + 1 < text.size() && text[at + 1] == '\'') {
      out.inside += '\'';
      ++at;
    } else {
      out.close = at;
      return out;
    }
  }
  return std::nullopt;
}

// Where the second end of a 3-D range that starts at `at` (just after the ":") ends, when a "!" follows
// it: a bare name, or a quoted one as some programs write each end ('Q Apr':'Q May'!B2).
std::optional<std::size_t> range_end_after(std::string_view text, std::size_t at, std::string* quoted_inside) {
  std::size_t end = at;
  if (end < text.size() && text[end] == '\'') {
    auto second = quoted_at(text, end);
    if (!second) return std::nullopt;
    if (quoted_inside != nullptr) *quoted_inside = std::move(second->inside);
    end = second->close + 1;
  } else {
    while (end < text.size() && bare_name_byte(text[end])) ++end;
    if (end == at) return std::nullopt;
  }
  if (end < text.size() && text[end] == '!') return end;
  return std::nullopt;
}

// The first sheet of a bare 3-D range: Jan in SUM(Jan:Mar!B2) or in Jan:'Q May'!B2.
bool starts_a_bare_range(std::string_view text, std::string_view name) {
  const std::string first = std::string(name) + ":";
  for (std::size_t at = text.find(first); at != std::string_view::npos; at = text.find(first, at + 1))
    if (starts_a_name(text, at) && range_end_after(text, at + first.size(), nullptr)) return true;
  return false;
}

// Whether the inside of a quoted reference ('[1]Q Apr:Q May'!B2, its apostrophes undoubled) names the
// sheet: after any workbook in brackets, one sheet or the two ends of a range.
bool quoted_names(std::string_view inside, std::string_view name) {
  if (const std::size_t bracket = inside.rfind(']'); bracket != std::string_view::npos)
    inside.remove_prefix(bracket + 1);
  const std::size_t colon = inside.find(':');
  if (colon == std::string_view::npos) return inside == name;
  return inside.substr(0, colon) == name || inside.substr(colon + 1) == name;
}

// Every quoted reference in the text, read from the left: an apostrophe that does not close a quoted
// reference may open the next one, so each apostrophe is tried once and the walk stays linear.
bool any_quoted_reference_names(std::string_view text, std::string_view name) {
  std::size_t open = text.find('\'');
  while (open != std::string_view::npos) {
    auto first = quoted_at(text, open);
    if (!first) return false;
    const std::size_t after = first->close + 1;
    if (after < text.size() && text[after] == '!') {
      if (quoted_names(first->inside, name)) return true;
      open = text.find('\'', after);
      continue;
    }
    if (after < text.size() && text[after] == ':') {
      std::string second;
      if (auto end = range_end_after(text, after + 1, &second)) {
        if (quoted_names(first->inside, name) || second == name) return true;
        open = text.find('\'', *end);
        continue;
      }
    }
    open = first->close;
  }
  return false;
}

// An attribute named sheet whose value is the name: a pivot cache's worksheetSource names its sheet so.
bool sheet_attribute_names(std::string_view text, std::string_view name) {
  constexpr std::string_view key = "sheet";
  for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    if (at == 0 || !(is_space(text[at - 1]) || text[at - 1] == ':')) continue;
    std::size_t v = at + key.size();
    while (v < text.size() && is_space(text[v])) ++v;
    if (v >= text.size() || text[v] != '=') continue;
    ++v;
    while (v < text.size() && is_space(text[v])) ++v;
    if (v >= text.size() || (text[v] != '"' && text[v] != '\'')) continue;
    const char quote = text[v++];
    if (text.substr(v, name.size()) == name && v + name.size() < text.size() && text[v + name.size()] == quote)
      return true;
  }
  return false;
}

// A column name as a structured reference writes it: an apostrophe before [ ] # and '.
std::string escaped_column(std::string_view column) {
  std::string out;
  for (const char c : column) {
    if (c == '[' || c == ']' || c == '#' || c == '\'') out += '\'';
    out += c;
  }
  return out;
}

bool scanned(std::string_view part) {
  return part.starts_with("xl/") && part.ends_with(".xml") && part != "xl/sharedStrings.xml" &&
         part != "xl/styles.xml" && !part.starts_with("xl/theme/");
}

// Calls `found` with the text of every scanned part, read as the tests above want it, until it says yes.
template <typename Found>
util::Expected<bool> any_part(const package::ZipPackage& package, Found&& found) {
  for (std::size_t i = 0; i < package.entry_count(); ++i) {
    const std::string part = package.name(i);
    if (!scanned(part)) continue;
    auto text = xlsx_patch::read_part(package, part);
    if (!text) return std::unexpected(text.error());
    if (!*text) continue;
    if (found(util::to_lower(package::resolve_references(**text)))) return true;
  }
  return false;
}

}  // namespace

bool text_names_sheet(std::string_view text, std::string_view sheet) {
  const std::string quoted = "'" + replace_all(std::string(sheet), "'", "''") + "'!";
  if (text.find(quoted) != std::string_view::npos) return true;
  const std::string bare = std::string(sheet) + "!";
  for (std::size_t at = text.find(bare); at != std::string_view::npos; at = text.find(bare, at + 1))
    if (starts_a_name(text, at)) return true;
  return starts_a_bare_range(text, sheet) || any_quoted_reference_names(text, sheet) ||
         sheet_attribute_names(text, sheet);
}

bool text_names_column(std::string_view text, std::string_view column) {
  const std::string escaped = escaped_column(column);
  if (escaped.empty()) return false;
  for (std::size_t at = text.find(escaped); at != std::string_view::npos; at = text.find(escaped, at + 1)) {
    std::size_t before = at;
    while (before > 0 && is_space(text[before - 1])) --before;
    if (before > 0 && text[before - 1] == '@')
      for (--before; before > 0 && is_space(text[before - 1]);) --before;
    // An escaped bracket ('[) belongs to another column's name.
    if (before == 0 || text[before - 1] != '[' || (before > 1 && text[before - 2] == '\'')) continue;
    std::size_t after = at + escaped.size();
    while (after < text.size() && is_space(text[after])) ++after;
    if (after < text.size() && text[after] == ']') return true;
  }
  return false;
}

util::Expected<bool> names_sheet(const package::ZipPackage& package, std::string_view sheet) {
  const std::string name = util::to_lower(sheet);
  return any_part(package, [&](std::string_view text) { return text_names_sheet(text, name); });
}

util::Expected<std::optional<std::string>> named_column(const package::ZipPackage& package,
                                                        const std::vector<std::string>& columns) {
  std::vector<std::string> lowered;
  for (const auto& column : columns) lowered.push_back(util::to_lower(column));
  std::optional<std::string> named;
  auto found = any_part(package, [&](std::string_view text) {
    for (std::size_t i = 0; i < columns.size() && !named; ++i)
      if (text_names_column(text, lowered[i])) named = columns[i];
    return named.has_value();
  });
  if (!found) return std::unexpected(found.error());
  return named;
}

}  // namespace local_edit::references
