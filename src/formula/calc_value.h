// Values that flow through formula evaluation: scalars, references to cell areas and arrays,
// plus the coercions between them that Excel applies (text to number, booleans, blanks).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace formula {

// The error values a cell can hold, such as "#N/A" and "#REF!" (failures of the program are util::ErrorKind).
enum class CellError : std::uint8_t {
  Ref,
  Name,
  Value,
  Div0,
  NA,
  Num,
  Error,
  NotImplemented,
  Spill,
  Calc,
  Circular,
  Null
};

// The text a cell shows for an error, such as "#DIV/0!".
std::string_view error_text(CellError kind);
// The error written as text in a formula or a cached value; none for anything else.
std::optional<CellError> error_from_text(std::string_view text);
// A sentence that says what went wrong, attached to error results.
std::string_view error_description(CellError kind);

struct Blank {
  bool operator==(const Blank&) const = default;
};

// A rectangle of cells on one sheet, both corners inclusive, 1-based.
struct Area {
  std::uint32_t sheet = 0;
  std::int32_t top = 1, left = 1, bottom = 1, right = 1;
  std::int32_t rows() const { return bottom - top + 1; }
  std::int32_t cols() const { return right - left + 1; }
  bool single_cell() const { return top == bottom && left == right; }
  bool operator==(const Area&) const = default;
};

struct Array;
using ArrayPtr = std::shared_ptr<const Array>;

// Several areas as one reference: the union operator's result, such as (A1:A2,C3), or a reference
// across sheets such as Jan:Mar!B5 (one area on each sheet, in the workbook's order).
struct AreaList {
  std::vector<Area> areas;
  bool across_sheets = false;  // only the functions that take such a reference read it
};
using AreaListPtr = std::shared_ptr<const AreaList>;

// Alternatives in this order; Area, ArrayPtr and AreaListPtr only appear while evaluating, never in a cell.
using Value = std::variant<Blank, double, bool, std::string, CellError, Area, ArrayPtr, AreaListPtr>;

struct Array {
  std::int32_t rows = 0, cols = 0;
  std::vector<Value> cells;  // row by row, scalars only
  const Value& at(std::int32_t r, std::int32_t c) const { return cells[static_cast<size_t>(r) * cols + c]; }
};

ArrayPtr make_array(std::int32_t rows, std::int32_t cols, std::vector<Value> cells);

inline bool is_blank(const Value& v) { return std::holds_alternative<Blank>(v); }
inline bool is_number(const Value& v) { return std::holds_alternative<double>(v); }
inline bool is_bool(const Value& v) { return std::holds_alternative<bool>(v); }
inline bool is_text(const Value& v) { return std::holds_alternative<std::string>(v); }
inline bool is_error(const Value& v) { return std::holds_alternative<CellError>(v); }
inline bool is_area(const Value& v) { return std::holds_alternative<Area>(v); }
inline bool is_array(const Value& v) { return std::holds_alternative<ArrayPtr>(v); }
inline bool is_area_list(const Value& v) { return std::holds_alternative<AreaListPtr>(v); }

// A number as General shows it: at most 15 significant digits, scientific only for very large or
// very small magnitudes.
std::string number_to_text(double number);

// Text that reads as a number the way Excel's coercion does: "1,234.5", "12%", "$3", "1e3", also dates
// and times ("2024-03-01", "3/1/2024", "13:45", "1:30 PM") as serials of the 1900 date system.
std::optional<double> parse_number_text(std::string_view text, bool date1904 = false);

// Text that reads as a date, a time of day, or both ("Jan 15, 2024", "6 AM", "2024-01-15T18:00"), with
// which of the two it holds: DATEVALUE and TIMEVALUE take only text that holds their part.
struct DateTimeText {
  double serial = 0;
  double time = 0;  // the time of day alone, as a fraction of a day (exact, unlike serial's fraction)
  bool has_date = false;
  bool has_time = false;
};
std::optional<DateTimeText> parse_date_time_text(std::string_view text, bool date1904 = false);

// Scalar coercions. Each gives the value or the error that Excel gives for it.
using NumberOrError = std::variant<double, CellError>;
NumberOrError to_number(const Value& scalar, bool date1904 = false);
std::variant<std::string, CellError> to_text(const Value& scalar);
std::variant<bool, CellError> to_bool(const Value& scalar);

// Excel's ordering for comparisons: numbers < text < booleans; text compares case-insensitively.
// Blank compares as 0, "" or FALSE depending on the other side.
int compare_values(const Value& a, const Value& b);

// Texts in the spreadsheet's order: without regard to case, accented letters beside their base letter,
// punctuation before digits and digits before letters. Texts equal after case folding compare equal.
int compare_texts(std::string_view a, std::string_view b);

// Excel caps a text at 32,767 characters, counted in UTF-16 code units; longer results are #VALUE!.
inline constexpr size_t max_text_length = 32767;
bool text_too_long(std::string_view utf8_text);

// Case-insensitive (ASCII and common Latin letters) equality and folding used by lookups and criteria.
std::string fold_case(std::string_view text);

}  // namespace formula
