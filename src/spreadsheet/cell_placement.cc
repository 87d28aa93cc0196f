/*
 * Reads decimal counts and follows the position of rows and cells as they are met in document
 * order. Each row call starts a new row that later cell calls are measured against, and the first
 * break in ascending order is kept as a message.
 */
#include "spreadsheet/cell_placement.h"

namespace spreadsheet {

std::optional<std::uint32_t> parse_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing, however long the text.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void CellPlacement::out_of_order(std::string what) {
  // Later breaks are dropped, so the message describes the earliest one.
  if (!disorder_) disorder_ = std::move(what);
}

std::uint32_t CellPlacement::row(std::optional<std::string_view> r) {
  const auto given = r ? parse_count(*r) : std::nullopt;
  // Rows beyond 32 bits cannot be named; counting on from the last one stays there.
  const std::uint32_t next = !has_row_ ? 0 : row_ < UINT32_MAX - 1 ? row_ + 1 : UINT32_MAX - 1;
  // A given "0" names no row and is treated like an unreadable number.
  const std::uint32_t number = given && *given >= 1 ? *given - 1 : next;
  if (has_row_ && number <= row_) {
    const std::string name = "row " + std::to_string(std::uint64_t{number} + 1);
    out_of_order(number == row_ ? name + " is given twice"
                                : name + " comes after row " + std::to_string(std::uint64_t{row_} + 1));
  }
  row_ = number;
  has_row_ = true;
  // Without this reset, the new row's first cell would be compared with the previous row's last
  // column.
  has_column_ = false;
  return number;
}

void CellPlacement::stands_elsewhere(Position named) {
  out_of_order("the cell " + cell_name(named) + " stands in row " + std::to_string(std::uint64_t{row_} + 1));
}

void CellPlacement::out_of_column_order(Position at) {
  const std::string name = cell_name(at);
  out_of_order(at.col == column_ ? name + " is given twice" : name + " comes after " + cell_name({at.row, column_}));
}

}  // namespace spreadsheet
