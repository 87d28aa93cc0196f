// A1 notation shared by the whole catalog: cells, ranges and column letters. Positions count from 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "spreadsheet/cell_ref.h"

namespace local_data::excel {

using SheetPos = spreadsheet::Position;
using Region = spreadsheet::Region;

// "B3" -> (2, 1); letters in either case, white space around it allowed; no upper bound but 32 bits.
std::optional<SheetPos> parse_a1_cell(std::string_view text);
// "B3:G20", "Sheet1!$B$3", "C5:A1" (corners in any order); a sheet prefix and "$" signs are ignored.
std::optional<Region> parse_a1_range(std::string_view text);
// 0 -> A, 25 -> Z, 26 -> AA, 701 -> ZZ, 702 -> AAA.
std::string column_letters(std::uint32_t col);
// "B3"
std::string cell_a1(SheetPos at);
// "B3:G20"; a single cell gives "B3:B3".
std::string a1_range(const Region& region);

}  // namespace local_data::excel
