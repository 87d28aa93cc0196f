// The formula parser: Excel formula text as written in xlsx files (and as typed after "=") into a tree,
// and the tree back into text for input. References keep their relative/absolute flags so that one tree
// can serve every cell of a shared formula, shifted by the cell's offset from the formula's anchor.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formula/calc_value.h"
#include "spreadsheet/cell_ref.h"
#include "util/error.h"

namespace formula {

struct FunctionInfo;

inline constexpr std::int32_t max_rows = spreadsheet::kMaxRow + 1;
inline constexpr std::int32_t max_cols = spreadsheet::kMaxCol + 1;

struct CellCoord {
  std::int32_t row = 1, col = 1;
  bool row_abs = false, col_abs = false;
};

struct Reference {
  enum class Shape : std::uint8_t { Cell, Range, Columns, Rows };
  Shape shape = Shape::Cell;
  std::optional<std::uint32_t> sheet;  // none: the formula's own sheet
  std::string sheet_name;              // as written, unquoted; empty for the own sheet
  // A reference across sheets (Jan:Mar!B5) spans the sheets from `sheet` to `last_sheet` in the
  // workbook's order; `last_sheet_name` is the second name as written, unquoted, empty otherwise.
  std::optional<std::uint32_t> last_sheet;
  std::string last_sheet_name;
  bool bad_sheet = false;      // names a sheet that does not exist, or another workbook
  bool beyond_engine = false;  // another workbook: `sheet_name` holds the whole prefix as written
  CellCoord first, last;       // last equals first for a single cell
};

enum class NodeKind : std::uint8_t {
  Number,
  Text,
  Boolean,
  Error,
  Ref,
  Name,
  Call,
  Unary,
  Binary,
  Percent,
  ArrayConst,
  Missing,
  TableRef
};

struct Node {
  NodeKind kind = NodeKind::Missing;
  std::string op;  // Unary: "-" "+"; Binary: "+ - * / ^ & = <> < > <= >= :"
  double number = 0;
  bool boolean = false;
  CellError error = CellError::Value;
  // Text literal, Name, Call (the name as Excel shows it), TableRef (its full text), a Ref to a name in
  // another workbook ("[1]!Rate", as written)
  std::string text;
  Reference ref;
  const FunctionInfo* function = nullptr;  // Call: resolved; null means unknown or not implemented
  CellError call_error = CellError::Name;  // Call without a function: #NAME? or #N/IMPL
  std::int32_t rows = 0, cols = 0;         // ArrayConst
  std::vector<Node> children;
};

struct ParseContext {
  // The position of a sheet named in a formula (case-insensitive), none if the workbook has no such sheet.
  std::function<std::optional<std::uint32_t>(std::string_view)> sheet_index;
};

// Parses formula text without its leading "=" (a leading "=" is tolerated).
util::Expected<Node> parse_formula(std::string_view text, const ParseContext& context);

// The formula as Excel shows it for input, with "=" and "," separators, every reference moved by
// (row_offset, col_offset) where it is relative.
std::string formula_text(const Node& root, std::int32_t row_offset = 0, std::int32_t col_offset = 0);

// A text that is equal for two formulas exactly when they are the same formula filled from one cell to
// another: relative references are written as distances from the cell at (row, col).
std::string formula_key(const Node& root, std::int32_t row, std::int32_t col);

// The same from the formula's text without parsing it, for the common case; none when the text holds
// something whose meaning the quick reading cannot be sure of (whole rows or columns, or a span of sheets
// whose first name reads as a cell, as in S1:S3!A1).
std::optional<std::string> relative_text_key(std::string_view text, std::int32_t row, std::int32_t col);

// True when the formula reads cells or names of another workbook, which the engine cannot follow.
bool refers_to_other_workbook(const Node& root);

// 1 -> "A", 27 -> "AA": the engine counts columns from 1; none for 0 or less.
std::string column_letters(std::int32_t col);

// A single cell name such as "B7" or "$B$7", as files store it.
std::optional<CellCoord> parse_cell_name(std::string_view text);

}  // namespace formula
