/*
 * Loads a workbook, or makes an empty one, and wraps it in a Model that edits, evaluates and reads
 * its cells. Loading opens bytes or a package with the spreadsheet reader, and import_workbook
 * turns the result into the Workbook that a LoadedWorkbook hands to Model::from_loaded. The
 * Model's methods share that one Workbook: set_user_input changes a cell and drops its result,
 * evaluate runs an Evaluator over it, and the const readers report what is stored without
 * calculating. After an edit, evaluate must therefore run before the readers can show new results.
 * Readers that ask about formulas go through formula_holder, which leads from a cell covered by an
 * array to its anchor.
 */
#include "formula/calc_engine.h"

#include <chrono>

#include "formula/calc_workbook.h"
#include "formula/evaluator.h"
#include "formula/number_format_display.h"
#include "formula/workbook_import.h"
#include "spreadsheet/workbook_reader.h"

namespace formula {

namespace {

// The comparison is exact, so "en-US" or "utc" is refused just like an unknown setting.
util::Expected<void> check_setting(std::string_view what, std::string_view given, std::string_view supported) {
  if (given == supported) return {};
  return util::fail(util::ErrorKind::invalid_argument, "the " + std::string(what) + " " + std::string(given) +
                                                           " is not supported; only " + std::string(supported) + " is");
}

// Days since 1970 are shifted to the workbook's date system, with the time of day as the fraction.
// Noon on 1970-01-02 is 129600 seconds, so 1.5 + 25569 = 25570.5, or 24108.5 in the 1904 system,
// whose serials run 1462 lower.
double now_in_utc_serial(bool date1904, const util::Clock& clock) {
  const auto now = clock.calendar_now().time_since_epoch();
  const double seconds = std::chrono::duration<double>(now).count();
  // 25569 is the serial of 1970-01-01 in the 1900 system.
  return seconds / 86400.0 + 25569.0 - (date1904 ? 1462.0 : 0.0);
}

// The formula of an array's anchor cell for one of its member cells.
const Cell* formula_holder(const Sheet& sheet, const Cell& cell) {
  if (cell.formula) return &cell;
  // Rows count from 1, so an array_row of 0 marks a cell that belongs to no array.
  if (cell.array_row == 0) return nullptr;
  const Cell* anchor = sheet.find(cell.array_row, cell.array_col);
  // If the anchor is gone or has lost its formula, its former member cells count as plain cells.
  return anchor && anchor->formula ? anchor : nullptr;
}

// The formula value of a formula cell or of a cell that an array formula covers. Such a cell holds its
// part of the anchor's result, so it has one only while the anchor has one; a cell the file left out
// (some writers store only the anchor) has none until the array is evaluated.
FormulaValue formula_value_of(const Cell& cell, const Cell& holder, const std::string& sheet_name, std::int32_t row,
                              std::int32_t col) {
  // A blank value means "no result" only for a member cell. A blank in the formula's own cell
  // passes this test once it has a result and comes out as 0 through the default case.
  if (!holder.has_result || (&cell != &holder && is_blank(cell.value))) return NotEvaluated{};
  // The case numbers are positions in the variant of cell.value. Reordering its alternatives
  // breaks this switch and the one in input_text, where std::get would then throw.
  switch (cell.value.index()) {
    case 1: return std::get<double>(cell.value);
    case 2: return std::get<bool>(cell.value);
    case 3: return std::get<std::string>(cell.value);
    case 4: {
      const CellError kind = std::get<CellError>(cell.value);
      // The origin names the cell being read, so for a member of an array it is that member and
      // not the anchor.
      return ErrorValue{kind, sheet_name + "!" + column_letters(col) + std::to_string(row),
                        std::string(error_description(kind))};
    }
    default: return 0.0;
  }
}

}  // namespace

// The header only forward-declares Workbook, and a unique_ptr needs the complete type to destroy
// it. These members, and those of Model below, are therefore defaulted here, where the type is
// known.
LoadedWorkbook::LoadedWorkbook() = default;
LoadedWorkbook::LoadedWorkbook(LoadedWorkbook&&) noexcept = default;
LoadedWorkbook& LoadedWorkbook::operator=(LoadedWorkbook&&) noexcept = default;
LoadedWorkbook::~LoadedWorkbook() = default;

namespace {

template <class Open>
util::Expected<LoadedWorkbook> load(const Open& open, std::string_view name, std::string_view locale,
                                    std::string_view timezone, bool xlsx_only) {
  // The settings are checked before open is called, so an unsupported one fails without reading
  // the workbook.
  if (auto ok = check_setting("locale", locale, "en"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_setting("time zone", timezone, "UTC"); !ok) return std::unexpected(ok.error());
  auto book = open();
  if (!book) return std::unexpected(std::move(book.error()));
  const auto format = (*book)->format();
  // The format is known once the file is open, so a refused one is turned away before the cells
  // are imported.
  if (xlsx_only && format != spreadsheet::Format::Xlsx && format != spreadsheet::Format::Xlsm)
    return util::fail(util::ErrorKind::invalid_argument, "it is not an xlsx workbook");
  auto workbook = import_workbook(**book);
  if (!workbook) return std::unexpected(workbook.error());
  LoadedWorkbook loaded;
  loaded.workbook = std::move(*workbook);
  loaded.name = std::string(name);
  return loaded;
}

// The returned function holds only the span. The bytes must stay alive until it is called, which
// is when they are copied into a string.
auto from_bytes(std::span<const std::uint8_t> bytes) {
  return [bytes] {
    return spreadsheet::open_workbook_bytes(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  };
}

}  // namespace

util::Expected<LoadedWorkbook> load_xlsx(std::span<const std::uint8_t> bytes, std::string_view name,
                                         std::string_view locale, std::string_view timezone) {
  return load(from_bytes(bytes), name, locale, timezone, true);
}

util::Expected<LoadedWorkbook> load_xlsx(package::ZipPackage package, std::string_view name, std::string_view locale,
                                         std::string_view timezone) {
  // Calling this moves the package out, so it can be called once; load calls it at most once.
  const auto open = [&package] { return spreadsheet::open_workbook_package(std::move(package)); };
  return load(open, name, locale, timezone, true);
}

util::Expected<LoadedWorkbook> load_workbook(std::span<const std::uint8_t> bytes, std::string_view name,
                                             std::string_view locale, std::string_view timezone) {
  return load(from_bytes(bytes), name, locale, timezone, false);
}

// The other methods dereference workbook_ unchecked, so it must not be null. A Model that has been
// moved from may only be assigned to or destroyed.
Model::Model(std::unique_ptr<Workbook> workbook) : workbook_(std::move(workbook)) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
Model::~Model() = default;

util::Expected<Model> Model::from_loaded(LoadedWorkbook loaded, std::string_view language) {
  if (auto ok = check_setting("language", language, "en"); !ok) return std::unexpected(ok.error());
  // A default-constructed or moved-from LoadedWorkbook has no workbook and is refused here, which
  // keeps the Model's pointer non-null.
  if (!loaded.workbook) return util::fail(util::ErrorKind::invalid_argument, "the workbook was not loaded");
  return Model(std::move(loaded.workbook));
}

util::Expected<Model> Model::new_empty(std::string_view, std::string_view locale, std::string_view timezone,
                                       std::string_view language) {
  if (auto ok = check_setting("locale", locale, "en"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_setting("time zone", timezone, "UTC"); !ok) return std::unexpected(ok.error());
  if (auto ok = check_setting("language", language, "en"); !ok) return std::unexpected(ok.error());
  auto workbook = std::make_unique<Workbook>();
  Sheet sheet;
  sheet.name = "Sheet1";
  workbook->sheets.push_back(std::move(sheet));
  return Model(std::move(workbook));
}

std::vector<std::string> Model::sheet_names() const {
  std::vector<std::string> names;
  for (const auto& s : workbook_->sheets) names.push_back(s.name);
  return names;
}

// The sheet index counts from 0 but rows and columns from 1. Methods that take a cell address call
// this before they index the sheets.
util::Expected<void> Model::check_cell(std::uint32_t sheet, std::int32_t row, std::int32_t column) const {
  if (sheet >= workbook_->sheets.size())
    return util::fail(util::ErrorKind::not_found, "there is no worksheet at index " + std::to_string(sheet));
  if (row < 1 || row > max_rows || column < 1 || column > max_cols)
    return util::fail(util::ErrorKind::invalid_argument, "row " + std::to_string(row) + ", column " +
                                                             std::to_string(column) + " is outside the worksheet");
  return {};
}

util::Expected<std::vector<FormulaCell>> Model::formula_cells(std::uint32_t sheet) const {
  if (sheet >= workbook_->sheets.size())
    return util::fail(util::ErrorKind::not_found, "there is no worksheet at index " + std::to_string(sheet));
  const Sheet& s = workbook_->sheets[sheet];
  std::vector<FormulaCell> cells;
  // Cells are stored by column, each with its row at the same index in column.rows, and column
  // index 0 is column 1.
  for (size_t c = 0; c < s.columns.size(); ++c) {
    const Column& column = s.columns[c];
    for (size_t i = 0; i < column.cells.size(); ++i)
      if (const Cell* holder = formula_holder(s, column.cells[i])) {
        const auto col = static_cast<std::int32_t>(c + 1);
        cells.push_back({column.rows[i], col, formula_value_of(column.cells[i], *holder, s.name, column.rows[i], col)});
      }
  }
  // The walk above goes column by column, so A3 is gathered before C2; sorting puts C2 first.
  std::sort(cells.begin(), cells.end(), [](const FormulaCell& a, const FormulaCell& b) {
    return a.row != b.row ? a.row < b.row : a.column < b.column;
  });
  return cells;
}

util::Expected<std::optional<CellContent>> Model::cell(std::uint32_t sheet, std::int32_t row,
                                                       std::int32_t column) const {
  if (auto ok = check_cell(sheet, row, column); !ok) return std::unexpected(ok.error());
  const Sheet& s = workbook_->sheets[sheet];
  const Cell* c = s.find(row, column);
  if (!c) return std::optional<CellContent>{};
  CellContent content;
  const Cell* holder = formula_holder(s, *c);
  content.is_formula = holder != nullptr;
  if (holder) content.value = formula_value_of(*c, *holder, s.name, row, column);
  return std::optional<CellContent>{std::move(content)};
}

util::Expected<void> Model::set_user_input(std::uint32_t sheet, std::int32_t row, std::int32_t column,
                                           std::string_view input) {
  if (auto ok = check_cell(sheet, row, column); !ok) return std::unexpected(ok.error());
  Sheet& s = workbook_->sheets[sheet];
  // A lone "=" is too short to be a formula and is stored as text below.
  if (input.size() > 1 && input.front() == '=') {
    auto parsed = parse_formula(input.substr(1), workbook_->parse_context());
    // Parsing comes before the cell is obtained, so a formula that cannot be read leaves the sheet
    // unchanged.
    if (!parsed) return std::unexpected(parsed.error().with_lead_in("the formula cannot be read: "));
    auto f = std::make_shared<Formula>();
    f->root = std::move(*parsed);
    Cell& cell = s.obtain(row, column);
    cell.formula = std::move(f);
    // The formula was parsed for this very cell, so it is read without any shift.
    cell.row_offset = cell.col_offset = 0;
    cell.array_row = cell.array_col = 0;
    // Until the next evaluation the cell reads as NotEvaluated and formats as empty text. In both
    // branches its style stays, so the new content keeps the old number format.
    cell.has_result = false;
    cell.value = Blank{};
    return {};
  }
  Cell& cell = s.obtain(row, column);
  cell.formula.reset();
  cell.has_result = false;
  cell.array_row = cell.array_col = 0;
  if (input.empty()) {
    // The order of these tests decides the type. The apostrophe is tried before numbers, so '12
    // becomes the text 12 while 12 becomes a number, and '=A1 is text since it does not begin with
    // "=". Whatever no test accepts is kept as text.
    cell.value = Blank{};
  } else if (input.front() == '\'') {
    cell.value = std::string(input.substr(1));
  } else if (auto n = parse_number_text(input, workbook_->date1904)) {
    cell.value = *n;
  } else if (fold_case(input) == "true" || fold_case(input) == "false") {
    cell.value = fold_case(input) == "true";
  } else if (auto e = error_from_text(input)) {
    cell.value = *e;
  } else {
    cell.value = std::string(input);
  }
  return {};
}

bool Model::evaluate(const EvaluationBudget& budget) {
  // The current time is read once, before evaluation starts, and handed over as a serial in the
  // workbook's own date system. The budget's clock must not be null.
  Evaluator evaluator(*workbook_, now_in_utc_serial(workbook_->date1904, *budget.clock), budget);
  return evaluator.evaluate_all();
}

util::Expected<std::string> Model::formatted_value(std::uint32_t sheet, std::int32_t row, std::int32_t column) const {
  if (auto ok = check_cell(sheet, row, column); !ok) return std::unexpected(ok.error());
  const Cell* c = workbook_->sheets[sheet].find(row, column);
  if (!c) return std::string();
  // A formula without a result shows as empty text, whatever value the cell holds.
  if (c->formula && !c->has_result) return std::string();
  // A style index past the end falls back to the first format: with three formats, style 7 uses
  // format 0. The list must therefore hold at least one.
  const std::string& code =
      c->style < workbook_->cell_formats.size() ? workbook_->cell_formats[c->style] : workbook_->cell_formats.front();
  return format_value(c->value, code, workbook_->date1904);
}

bool Model::reads_other_workbook(std::uint32_t sheet, std::int32_t row, std::int32_t column) const {
  // An address outside the workbook answers false here, where the other readers return an error.
  if (!check_cell(sheet, row, column)) return false;
  const Sheet& s = workbook_->sheets[sheet];
  const Cell* c = s.find(row, column);
  const Cell* holder = c ? formula_holder(s, *c) : nullptr;
  // parse_failed is tested first, so the root of a formula that could not be parsed is never
  // searched.
  return holder && !holder->formula->parse_failed && refers_to_other_workbook(holder->formula->root);
}

util::Expected<std::string> Model::input_text(std::uint32_t sheet, std::int32_t row, std::int32_t column) const {
  if (auto ok = check_cell(sheet, row, column); !ok) return std::unexpected(ok.error());
  const Sheet& s = workbook_->sheets[sheet];
  const Cell* c = s.find(row, column);
  if (!c) return std::string();
  if (const Cell* holder = formula_holder(s, *c)) {
    const Formula& f = *holder->formula;
    // The source of an unparsed formula is returned as it was kept, with the "=" put back in
    // front.
    if (f.parse_failed) return "=" + f.source;
    // The offsets are the holder's and not those of the cell asked for, so each cell of an array
    // shows the same formula text.
    return formula_text(f.root, holder->row_offset, holder->col_offset);
  }
  switch (c->value.index()) {
    case 1: return number_to_text(std::get<double>(c->value));
    case 2: return std::string(std::get<bool>(c->value) ? "TRUE" : "FALSE");
    // Text comes back without a leading apostrophe, so a cell set with '12 reads as 12.
    case 3: return std::get<std::string>(c->value);
    case 4: return std::string(error_text(std::get<CellError>(c->value)));
    default: return std::string();
  }
}

}  // namespace formula
