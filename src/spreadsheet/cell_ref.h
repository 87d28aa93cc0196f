// Cell positions, cell rectangles and their A1 names: the one reading and writing of "B3" and "A1:C5"
// that the reader, the catalog, workbook changes and the formula engine share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace spreadsheet {

// Sheet positions count from 0: row 0 is sheet row 1, column 0 is column A.
struct Position {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  bool operator==(const Position&) const = default;
};

// A rectangle of cells, both corners inclusive, always with first <= last.
struct Region {
  std::uint32_t first_row = 0;
  std::uint32_t first_col = 0;
  std::uint32_t last_row = 0;
  std::uint32_t last_col = 0;
  bool contains(Position at) const {
    return at.row >= first_row && at.row <= last_row && at.col >= first_col && at.col <= last_col;
  }
  bool operator==(const Region&) const = default;
};

// Widens `box` to hold the cell; a box of that cell alone when there is none yet.
void widen(std::optional<Region>& box, Position at);

// The largest sheet the formats allow (XFD1048576); nothing beyond it is read.
inline constexpr std::uint32_t kMaxRow = 1'048'575;
inline constexpr std::uint32_t kMaxCol = 16'383;

// Which positions a name may give.
enum class A1Bounds : std::uint8_t {
  sheet,       // those of the largest sheet
  any_32_bit,  // any whose row and column numbers (from 1) fit in 32 bits
};

// How a name is read. The default is the form workbook files store: letters then digits, no white space,
// one optional "$" before the letters and one before the digits, at most eight digits, within the largest
// sheet. Names that people and the assistant type are read with some of these relaxed.
struct A1Syntax {
  bool white_space = false;       // Unicode white space around each cell name is skipped
  bool dollars_anywhere = false;  // every "$" inside a cell name is ignored, however many
  bool long_rows = false;         // a row number may have any number of digits (leading zeros)
  A1Bounds bounds = A1Bounds::sheet;
  bool sheet_prefix = false;        // a range's "Sheet1!" or "'My Sheet'!" is skipped (up to its last "!")
  bool after_second_colon = false;  // a range's text after a second ":" is ignored rather than refused
};

// Ranges that pages and the assistant name for reading a sheet and defining tables ("Sheet1!$B$3:G20").
inline constexpr A1Syntax kCatalogA1{.white_space = true,
                                     .dollars_anywhere = true,
                                     .long_rows = true,
                                     .bounds = A1Bounds::any_32_bit,
                                     .sheet_prefix = true};
// Cells that pages and the assistant edit (" $b$12 "), and the references of a worksheet being changed.
inline constexpr A1Syntax kEditA1{
    .white_space = true, .dollars_anywhere = true, .long_rows = true, .after_second_colon = true};

// "B" -> 1, "xfd" -> 16383: letters alone, in either case; nothing beyond the bounds.
std::optional<std::uint32_t> parse_column(std::string_view letters, A1Bounds bounds = A1Bounds::sheet);
// "B3", "$B$3" -> (2, 1); nothing for text that names no cell within the bounds.
std::optional<Position> parse_cell_ref(std::string_view text, const A1Syntax& syntax = {});
// "A1:C5", "B3" (one cell); corners in either order, given normalised.
std::optional<Region> parse_region_ref(std::string_view text, const A1Syntax& syntax = {});

// 0 -> "A", 26 -> "AA".
std::string column_name(std::uint32_t col);
// "B3"
std::string cell_name(Position at);
// How a one-cell region is named.
enum class OneCell : bool { as_cell, as_range };
// "A1:C5"; a one-cell region as "B3", or "B3:B3" when asked.
std::string region_name(const Region& region, OneCell one_cell = OneCell::as_cell);

}  // namespace spreadsheet
