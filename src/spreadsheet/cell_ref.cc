/*
 * Translates between A1 names and zero-based positions, in both directions. Cell parsing tries a
 * strict fast path first, then a general reading steered by the syntax flags; range parsing splits
 * at the colon and hands each corner to the cell parser. Names count from 1 while positions count
 * from 0, so parsers subtract one at the end and writers add one at the start. Nothing is shared
 * between calls, and refused text gives an empty optional.
 */
#include "spreadsheet/cell_ref.h"

#include <algorithm>

#include "util/text.h"

namespace spreadsheet {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The largest row or column number (counted from 1) a name may give.
std::uint64_t largest(A1Bounds bounds, std::uint32_t sheet_last) {
  // Limits count from 1, so the highest 32-bit position is 4294967294, not UINT32_MAX.
  return bounds == A1Bounds::sheet ? std::uint64_t{sheet_last} + 1 : std::uint64_t{UINT32_MAX};
}

// The form files store ("B3": capitals, then digits), read in one step for the reader, which reads a name
// for every cell of a sheet; nothing when the text is not of that form or lies beyond the sheet, and the
// general reading decides. Every syntax reads such a name alike.
std::optional<Position> stored_cell_ref(std::string_view text) {
  std::size_t i = 0;
  std::uint32_t col = 0;
  for (; i < text.size() && i < 3 && text[i] >= 'A' && text[i] <= 'Z'; ++i)
    col = col * 26 + static_cast<std::uint32_t>(text[i] - 'A' + 1);
  // Seven digits are enough for row 1048576 and keep the 32-bit sum from overflowing. A fourth
  // letter is left among the digits and refused there, which sends the name to the general
  // reading.
  if (i == 0 || i == text.size() || text.size() - i > 7) return std::nullopt;
  std::uint32_t row = 0;
  for (std::size_t j = i; j < text.size(); ++j) {
    if (!is_digit(text[j])) return std::nullopt;
    row = row * 10 + static_cast<std::uint32_t>(text[j] - '0');
  }
  // Both numbers still count from 1 here: XFD is 24 * 676 + 6 * 26 + 4 = 16384, the last column
  // allowed.
  if (row == 0 || row > kMaxRow + 1 || col > kMaxCol + 1) return std::nullopt;
  return Position{row - 1, col - 1};
}

}  // namespace

void widen(std::optional<Region>& box, Position at) {
  if (!box) {
    box = Region{at.row, at.col, at.row, at.col};
    return;
  }
  box->first_row = std::min(box->first_row, at.row);
  box->last_row = std::max(box->last_row, at.row);
  box->first_col = std::min(box->first_col, at.col);
  box->last_col = std::max(box->last_col, at.col);
}

// Letters act as digits from 1 to 26 with no zero, so "AA" is 1 * 26 + 1 = 27, giving index 26.
std::optional<std::uint32_t> parse_column(std::string_view letters, A1Bounds bounds) {
  const std::uint64_t limit = largest(bounds, kMaxCol);
  if (letters.empty()) return std::nullopt;
  std::uint64_t col = 0;
  for (char c : letters) {
    c = util::ascii_lower(c);
    if (c < 'a' || c > 'z') return std::nullopt;
    // Checked at every letter, so that a long run of letters never overflows.
    col = col * 26 + static_cast<std::uint64_t>(c - 'a' + 1);
    if (col > limit) return std::nullopt;
  }
  return static_cast<std::uint32_t>(col - 1);
}

std::optional<Position> parse_cell_ref(std::string_view text, const A1Syntax& syntax) {
  if (const auto stored = stored_cell_ref(text)) return stored;
  if (syntax.white_space) text = util::trim_white_space(text);
  // Declared outside the block because the text view may point into it until the function returns.
  std::string plain;
  if (syntax.dollars_anywhere && text.find('$') != std::string_view::npos) {
    plain.reserve(text.size());
    for (char c : text)
      if (c != '$') plain += c;
    text = plain;
  }
  std::size_t i = 0;
  // Only one "$" is skipped here. In "$$B3" the second one ends the letter run at once, and the
  // empty column is refused.
  if (!syntax.dollars_anywhere && i < text.size() && text[i] == '$') ++i;
  const std::size_t letters = i;
  while (i < text.size() && !is_digit(text[i]) && text[i] != '$') ++i;
  // The run holds everything up to a digit or "$", so stray characters, as in "B 3", reach the
  // column parser and fail there.
  const auto col = parse_column(text.substr(letters, i - letters), syntax.bounds);
  if (!col) return std::nullopt;
  if (!syntax.dollars_anywhere && i < text.size() && text[i] == '$') ++i;
  const std::string_view digits = text.substr(i);
  if (digits.empty() || (!syntax.long_rows && digits.size() > 8)) return std::nullopt;
  const std::uint64_t limit = largest(syntax.bounds, kMaxRow);
  std::uint64_t row = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    row = row * 10 + static_cast<std::uint64_t>(c - '0');
    // With long rows allowed, this check inside the loop is what stops overflow; leading zeros
    // leave the value at 0 and pass.
    if (row > limit) return std::nullopt;
  }
  if (row == 0) return std::nullopt;
  return Position{static_cast<std::uint32_t>(row - 1), *col};
}

std::optional<Region> parse_region_ref(std::string_view text, const A1Syntax& syntax) {
  if (const auto bang = text.rfind('!'); syntax.sheet_prefix && bang != std::string_view::npos)
    text.remove_prefix(bang + 1);
  // Without a colon the first corner takes the whole text and also serves as the last one.
  const auto colon = text.find(':');
  const auto first = parse_cell_ref(text.substr(0, colon), syntax);
  if (!first) return std::nullopt;
  std::optional<Position> last = first;
  if (colon != std::string_view::npos) {
    std::string_view rest = text.substr(colon + 1);
    if (const auto second = rest.find(':'); second != std::string_view::npos) {
      if (!syntax.after_second_colon) return std::nullopt;
      rest = rest.substr(0, second);
    }
    last = parse_cell_ref(rest, syntax);
    if (!last) return std::nullopt;
  }
  // Rows and columns are ordered separately, so "C1:A5" also becomes A1:C5.
  return Region{std::min(first->row, last->row), std::min(first->col, last->col), std::max(first->row, last->row),
                std::max(first->col, last->col)};
}

std::string column_name(std::uint32_t col) {
  std::string out;
  // Widened before adding one, since UINT32_MAX would otherwise wrap to zero and give an empty
  // name.
  std::uint64_t n = static_cast<std::uint64_t>(col) + 1;
  while (n > 0) {
    // Taking one off first maps 1..26 to A..Z. Index 26 starts as 27: remainder 0 gives "A" and
    // leaves 1, which gives another "A", so the name is "AA".
    const auto rem = (n - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rem));
    n = (n - 1) / 26;
  }
  return out;
}

std::string cell_name(Position at) {
  return column_name(at.col) + std::to_string(static_cast<std::uint64_t>(at.row) + 1);
}

std::string region_name(const Region& region, OneCell one_cell) {
  const std::string first = cell_name({region.first_row, region.first_col});
  if (one_cell == OneCell::as_cell && region.first_row == region.last_row && region.first_col == region.last_col)
    return first;
  return first + ":" + cell_name({region.last_row, region.last_col});
}

}  // namespace spreadsheet
