#include "spreadsheet/cell_placement.h"

namespace spreadsheet {

namespace {

// Rows beyond 32 bits cannot be named; counting on from the last one stays there.
std::uint32_t after(std::optional<std::uint32_t> last) {
  return !last ? 0 : *last < UINT32_MAX - 1 ? *last + 1 : UINT32_MAX - 1;
}

}  // namespace

std::optional<std::uint32_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void CellPlacement::out_of_order(std::string what) {
  if (!disorder_) disorder_ = std::move(what);
}

std::uint32_t CellPlacement::row(std::optional<std::string_view> r) {
  const auto given = r ? parse_count(*r) : std::nullopt;
  const std::uint32_t number = given && *given >= 1 ? *given - 1 : after(row_);
  if (row_ && number <= *row_) {
    const std::string name = "row " + std::to_string(std::uint64_t{number} + 1);
    out_of_order(number == *row_ ? name + " is given twice"
                                 : name + " comes after row " + std::to_string(std::uint64_t{*row_} + 1));
  }
  row_ = number;
  column_.reset();
  return number;
}

CellPlacement::Placed CellPlacement::cell(std::optional<std::string_view> r) {
  const std::uint32_t row_number = row_.value_or(0);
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
    if (named->row != row_number)
      out_of_order("the cell " + cell_name(*named) + " stands in row " + std::to_string(std::uint64_t{row_number} + 1));
  } else {
    placed.at = {row_number, column_ ? *column_ + 1 : 0};
  }
  if (column_ && placed.at.col <= *column_) {
    const std::string name = cell_name(placed.at);
    out_of_order(placed.at.col == *column_ ? name + " is given twice"
                                           : name + " comes after " + cell_name({placed.at.row, *column_}));
  }
  column_ = placed.at.col;
  return placed;
}

}  // namespace spreadsheet
