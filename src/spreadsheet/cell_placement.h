// Where the rows and cells of a worksheet's XML stand: the one reading that the reader, the cell patch and
// the cache of formula results share, so that an edit lands where the reader looks.
//
// A row names its number in `r`; one without a readable number follows the row before it. A cell names
// itself in `r`; one without a readable name follows the cell before it in its row. The format wants rows
// in ascending order, each number once, and in each row its cells in ascending order, each once, every
// one in its own row; a sheet written otherwise is read all the same (a cell by its name, a later element
// of a position over an earlier one), but it is out of the format's order, and what breaks it is told.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "spreadsheet/cell_ref.h"

namespace spreadsheet {

// A count or row number as a workbook's XML writes it: ASCII digits with one optional leading "+", leading
// zeros allowed, within 32 bits.
std::optional<std::uint32_t> parse_count(std::string_view text);

class CellPlacement {
 public:
  // A row element with its `r` (nothing when it has none); its row, counted from 0.
  std::uint32_t row(std::optional<std::string_view> r);

  struct Placed {
    Position at;
    bool readable = true;  // false when `r` was given but names no cell: `at` is then where it follows
  };
  // A cell element of the current row with its `r` (nothing when it has none). The reader places every
  // cell of a sheet here, so this is kept inline.
  Placed cell(std::optional<std::string_view> r) {
    Placed placed;
    std::optional<Position> named;
    if (r) {
      // Files store the plain form; the relaxed one is tried only when that fails.
      named = parse_cell_ref(*r);
      if (!named) named = parse_cell_ref(*r, kEditA1);
      placed.readable = named.has_value();
    }
    if (named) {
      placed.at = *named;
      if (named->row != row_) stands_elsewhere(*named);
    } else {
      placed.at = {row_, has_column_ ? column_ + 1 : 0};
    }
    if (has_column_ && placed.at.col <= column_) out_of_column_order(placed.at);
    column_ = placed.at.col;
    has_column_ = true;
    return placed;
  }

  // How the rows and cells met so far first broke the format's order ("row 2 comes after row 3"), or nothing.
  const std::optional<std::string>& disorder() const { return disorder_; }

 private:
  void stands_elsewhere(Position named);
  void out_of_column_order(Position at);
  void out_of_order(std::string what);

  std::uint32_t row_ = 0;     // the current row
  bool has_row_ = false;      // a row was met
  std::uint32_t column_ = 0;  // of the last cell in the current row
  bool has_column_ = false;   // a cell was met in the current row
  std::optional<std::string> disorder_;
};

}  // namespace spreadsheet
