// The spreadsheet calculation engine's public interface. A Model is one workbook: loaded from xlsx
// bytes or created empty, changed by user input, recalculated as a whole, and read back cell by cell as
// formula values, formatted values or input text. Cells are addressed by the 0-based position of the
// worksheet and 1-based row and column. The engine speaks the "en" locale in the "UTC" time zone.
//
//   auto loaded = formula::load_xlsx(bytes, "workbook", "en", "UTC");
//   auto model = formula::Model::from_loaded(std::move(*loaded), "en");
//   model->evaluate();
//   auto text = model->formatted_value(0, 2, 3);   // Sheet 1, C2
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formula/budget.h"
#include "formula/calc_value.h"
#include "util/error.h"

namespace package {
class ZipPackage;
}

namespace formula {

struct Workbook;

// An error result with the two texts that describe it: where it stands and what it means.
struct ErrorValue {
  CellError kind = CellError::Error;
  std::string origin;   // the cell that holds it, such as "Sheet1!C4"
  std::string message;  // what the kind means, such as "Divide by zero"
  bool operator==(const ErrorValue&) const = default;
};

// A formula that has no result yet: never evaluated, and no result cached in the file.
struct NotEvaluated {
  bool operator==(const NotEvaluated&) const = default;
};

using FormulaValue = std::variant<NotEvaluated, bool, double, std::string, ErrorValue>;

struct FormulaCell {
  std::int32_t row = 0, column = 0;
  FormulaValue value;
};

// What a cell holds: whether it is a formula, and for a formula its value. A cell that an array formula
// covers counts as a formula cell: its value is its part of the array's result.
struct CellContent {
  bool is_formula = false;
  FormulaValue value;  // for a formula; NotEvaluated otherwise
};

// A workbook read from a file's bytes, not yet turned into a live model.
struct LoadedWorkbook {
  std::unique_ptr<Workbook> workbook;
  std::string name;
  LoadedWorkbook();
  LoadedWorkbook(LoadedWorkbook&&) noexcept;
  LoadedWorkbook& operator=(LoadedWorkbook&&) noexcept;
  ~LoadedWorkbook();
};

// Reads an xlsx or xlsm package, the formats whose cells the program edits. Fails with a sentence when
// the bytes are not a readable xlsx workbook or the locale or time zone is not one the engine speaks
// ("en", "UTC").
util::Expected<LoadedWorkbook> load_xlsx(std::span<const std::uint8_t> bytes, std::string_view name,
                                         std::string_view locale, std::string_view timezone);
// The same from a package already open (a change's view of its workbook, say), read where it stands.
util::Expected<LoadedWorkbook> load_xlsx(package::ZipPackage package, std::string_view name, std::string_view locale,
                                         std::string_view timezone);
// Reads a workbook of any format the spreadsheet reader knows (xlsx, xlsm, xlsb, xls, ods), for
// calculating.
util::Expected<LoadedWorkbook> load_workbook(std::span<const std::uint8_t> bytes, std::string_view name,
                                             std::string_view locale, std::string_view timezone);

class Model {
 public:
  // A live model of a loaded workbook, in the given language ("en").
  static util::Expected<Model> from_loaded(LoadedWorkbook loaded, std::string_view language);
  // An empty workbook with one sheet, "Sheet1".
  static util::Expected<Model> new_empty(std::string_view name, std::string_view locale, std::string_view timezone,
                                         std::string_view language);

  Model(Model&&) noexcept;
  Model& operator=(Model&&) noexcept;
  ~Model();

  std::vector<std::string> sheet_names() const;

  // Every formula cell of a worksheet, the cells array formulas cover included, with its current formula
  // value, by row, then column.
  util::Expected<std::vector<FormulaCell>> formula_cells(std::uint32_t sheet) const;

  // None when the cell does not exist.
  util::Expected<std::optional<CellContent>> cell(std::uint32_t sheet, std::int32_t row, std::int32_t column) const;

  // Sets the cell as a user types it: "=..." is a formula, "'..." forced text, otherwise a number, a date,
  // a boolean, an error or text; an empty input clears the value. Fails for a formula that does not parse.
  util::Expected<void> set_user_input(std::uint32_t sheet, std::int32_t row, std::int32_t column,
                                      std::string_view input);

  // Evaluates every formula of the workbook within the budget (formula/budget.h). False when the budget
  // ran out: the formula cells not finished then hold no result (their formula value is NotEvaluated).
  bool evaluate(const EvaluationBudget& budget = {});

  // The cell's value as it shows under its number format ("" for an empty cell).
  util::Expected<std::string> formatted_value(std::uint32_t sheet, std::int32_t row, std::int32_t column) const;

  // True for a formula cell whose formula reads another workbook's cells, which the engine cannot follow.
  bool reads_other_workbook(std::uint32_t sheet, std::int32_t row, std::int32_t column) const;

  // The cell's content as shown for input: the formula text for a formula cell.
  util::Expected<std::string> input_text(std::uint32_t sheet, std::int32_t row, std::int32_t column) const;

 private:
  explicit Model(std::unique_ptr<Workbook> workbook);
  util::Expected<void> check_cell(std::uint32_t sheet, std::int32_t row, std::int32_t column) const;

  std::unique_ptr<Workbook> workbook_;
};

}  // namespace formula
