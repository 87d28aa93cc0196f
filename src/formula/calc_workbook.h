// The in-memory workbook the engine calculates on: sheets of cells (constants, formulas with their last
// results), defined names, tables, cell formats and the date system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "formula/calc_value.h"
#include "formula/parser.h"

namespace formula {

struct Formula {
  Node root;
  bool is_array = false;  // a legacy array formula over array_area, anchored at its top-left cell
  Area array_area;
  // A dynamic array saved with the size of its last result: a result of another size would spill
  // elsewhere, which the engine does not follow.
  bool spills = false;
  bool parse_failed = false;  // root is meaningless; the cell evaluates to the generic error
  std::string source;         // the text as read, for input text when parsing failed
};

enum class CellState : std::uint8_t { Idle, Pending, Running, Done };

struct Cell {
  Value value;                                  // the constant, or the formula's result
  std::shared_ptr<const Formula> formula;       // null for a constant
  std::int32_t row_offset = 0, col_offset = 0;  // from the shared formula's anchor cell
  std::uint32_t style = 0;                      // index into Workbook::cell_formats
  std::int32_t array_row = 0, array_col = 0;    // nonzero: part of the array formula anchored there
  bool has_result = false;                      // a formula cell with a cached or computed result
  CellState state = CellState::Idle;
};

// One column's cells, sorted by row.
struct Column {
  std::vector<std::int32_t> rows;
  std::vector<Cell> cells;
};

struct Sheet {
  std::string name;
  std::vector<Column> columns;  // index col - 1
  std::int32_t max_row = 0, max_col = 0;
  std::vector<std::int32_t> hidden_rows;  // sorted

  Cell* find(std::int32_t row, std::int32_t col);
  const Cell* find(std::int32_t row, std::int32_t col) const;
  Cell& obtain(std::int32_t row, std::int32_t col);
  // Appends during loading when rows arrive in order; falls back to a sorted insert.
  Cell& append(std::int32_t row, std::int32_t col);
};

struct DefinedName {
  std::string name;
  std::optional<std::uint32_t> sheet;  // a sheet-local name
  std::shared_ptr<const Formula> formula;
};

struct Table {
  std::string name;
  std::uint32_t sheet = 0;
  Area area;  // the whole table including header and totals rows
  std::int32_t header_rows = 1, totals_rows = 0;
  std::vector<std::string> columns;
};

struct Workbook {
  std::vector<Sheet> sheets;
  std::vector<DefinedName> names;
  std::vector<Table> tables;
  std::vector<std::string> cell_formats{"General"};  // number format code per cell style
  bool date1904 = false;

  std::optional<std::uint32_t> sheet_index(std::string_view name) const;  // case-insensitive
  const DefinedName* find_name(std::string_view name, std::uint32_t from_sheet) const;
  const Table* find_table(std::string_view name) const;
  ParseContext parse_context() const;
};

}  // namespace formula
