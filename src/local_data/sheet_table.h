// Turns a block of sheet cells into a typed table the SQL engine can load: total rows dropped, column names
// from up to three header rows, one type per column, and warnings for what a user should know.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "local_data/raw_sheet.h"

namespace local_data::excel {

// Where a table came from.
struct Detected {
  bool operator==(const Detected&) const = default;
};
struct ExcelTable {
  std::string name;
  bool operator==(const ExcelTable&) const = default;
};
struct Defined {
  std::optional<std::string> name;
  bool operator==(const Defined&) const = default;
};
using TableSource = std::variant<Detected, ExcelTable, Defined>;

enum class ColumnKind { Int, Float, Bool, Date, DateTime, Text };

struct Column {
  std::string name;
  ColumnKind kind = ColumnKind::Text;
  bool operator==(const Column&) const = default;
};

struct Date {
  int year = 0;
  unsigned month = 0, day = 0;
  bool operator==(const Date&) const = default;
};
struct DateTime {
  Date date;
  unsigned hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  bool operator==(const DateTime&) const = default;
};

// Null is std::monostate.
using Cell = std::variant<std::monostate, std::int64_t, double, bool, Date, DateTime, std::string>;

struct SheetTable {
  std::optional<std::uint32_t> part;
  TableSource source;
  std::string sheet;
  std::string range;
  std::uint32_t header_row = 0;  // sheet row number, from 1
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;
  std::vector<std::string> warnings;
};

util::Expected<SheetTable> table_in_region(const std::string& sheet, const RawSheet& raw, const Region& region,
                                           std::uint32_t header_rows, const TableSource& source);

// A table object saved without a header row: every row of the region is data, named column_{n}.
util::Expected<SheetTable> headerless_table_in_region(const std::string& sheet, const RawSheet& raw,
                                                      const Region& region, const TableSource& source);

// Header and data rows are increasing grid rows; columns are grid columns. An empty header list names
// every column column_{n} (a table object saved without a header row).
std::optional<SheetTable> build_table(const std::string& sheet, const RawSheet& raw,
                                      const std::vector<std::size_t>& header_rows, std::size_t first_col,
                                      std::size_t last_col, const std::vector<std::size_t>& data_rows,
                                      const TableSource& source);

bool is_total_row(const RawSheet& raw, std::size_t row, std::size_t first_col, std::size_t last_col);
ColumnKind infer_kind(const std::vector<const Value*>& cells);
Cell convert(const Value& value, ColumnKind kind);

// Names made unique without regard to ASCII case: the first keeps its name, later ones get "{}_{}" with
// the lowest number from 2 on that no other column has taken.
std::vector<std::string> unique_names(const std::vector<std::string>& names);

}  // namespace local_data::excel
