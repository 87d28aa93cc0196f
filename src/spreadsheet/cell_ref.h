// Cell positions, regions and the A1 names the file formats use inside the reader.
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

struct Region {
  std::uint32_t first_row = 0;
  std::uint32_t first_col = 0;
  std::uint32_t last_row = 0;
  std::uint32_t last_col = 0;
  bool operator==(const Region&) const = default;
};

// The largest sheet the formats allow (XFD1048576); nothing beyond it is read.
inline constexpr std::uint32_t kMaxRow = 1'048'575;
inline constexpr std::uint32_t kMaxCol = 16'383;

// "B3", "$B$3" -> (2, 1); positions outside the largest sheet are refused.
std::optional<Position> parse_cell_ref(std::string_view text);
// "A1:C5", "B3" (one cell); corners in either order.
std::optional<Region> parse_region_ref(std::string_view text);
// 0 -> "A", 26 -> "AA".
std::string column_name(std::uint32_t col);
// "B3"
std::string cell_name(Position at);

}  // namespace spreadsheet
