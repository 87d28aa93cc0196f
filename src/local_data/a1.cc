/*
 * Turns A1 text into positions counted from 0 and back. A range is cut into one or two cell texts
 * that go through the cell parser, so both follow the same rules for letters, digits and overflow.
 */
#include "local_data/a1.h"

#include <algorithm>

#include "local_data/raw_sheet.h"

namespace local_data::excel {

std::optional<SheetPos> parse_a1_cell(std::string_view text) {
  text = trim_white_space(text);
  const auto digit = text.find_first_of("0123456789");
  if (digit == std::string_view::npos || digit == 0) return std::nullopt;
  std::uint64_t col = 0;
  for (char c : text.substr(0, digit)) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
    // Letters act as digits 1 to 26 with no zero: "AA" gives 1 * 26 + 1 = 27, returned as column
    // 26.
    col = col * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
    // Checked after each letter, so the 64-bit sum cannot wrap however long the text is.
    if (col > UINT32_MAX) return std::nullopt;
  }
  std::string_view number = text.substr(digit);
  std::uint64_t row = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(c - '0');
    if (row > UINT32_MAX) return std::nullopt;
  }
  // Row 0 must be refused here: subtracting 1 would wrap to 4294967295.
  if (col == 0 || row == 0) return std::nullopt;
  return SheetPos{static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(col - 1)};
}

std::optional<Region> parse_a1_range(std::string_view text) {
  // Cutting at the last '!' lets the sheet name contain one itself.
  if (const auto bang = text.rfind('!'); bang != std::string_view::npos) text.remove_prefix(bang + 1);
  std::string cleaned;
  for (char c : text)
    if (c != '$') cleaned += c;
  std::string_view rest = cleaned;
  const auto colon = rest.find(':');
  std::optional<SheetPos> first, last;
  if (colon == std::string_view::npos) {
    first = last = parse_a1_cell(rest);
  } else {
    if (rest.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    first = parse_a1_cell(rest.substr(0, colon));
    last = parse_a1_cell(rest.substr(colon + 1));
  }
  if (!first || !last) return std::nullopt;
  // Rows and columns are sorted separately, so "A5:C1" also becomes A1:C5.
  return Region{std::min(first->row, last->row), std::min(first->col, last->col), std::max(first->row, last->row),
                std::max(first->col, last->col)};
}

std::string column_letters(std::uint32_t col) { return spreadsheet::column_name(col); }

std::string cell_a1(SheetPos at) { return spreadsheet::cell_name(at); }

std::string a1_range(const Region& region) {
  return cell_a1({region.first_row, region.first_col}) + ":" + cell_a1({region.last_row, region.last_col});
}

}  // namespace local_data::excel
