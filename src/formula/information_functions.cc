#include "formula/information_functions.h"

#include <cmath>

#include "formula/evaluator.h"
#include "formula/function_arguments.h"

namespace formula {

namespace {

using Args = std::span<const Value>;

Value fn_isblank(Evaluator&, Args a) { return is_blank(a[0]); }
Value fn_isnumber(Evaluator&, Args a) { return is_number(a[0]); }
Value fn_istext(Evaluator&, Args a) { return is_text(a[0]); }
Value fn_isnontext(Evaluator&, Args a) { return !is_text(a[0]); }
Value fn_islogical(Evaluator&, Args a) { return is_bool(a[0]); }
Value fn_iserror(Evaluator&, Args a) { return is_error(a[0]); }
Value fn_iserr(Evaluator&, Args a) { return is_error(a[0]) && std::get<CellError>(a[0]) != CellError::NA; }
Value fn_isna(Evaluator&, Args a) { return is_error(a[0]) && std::get<CellError>(a[0]) == CellError::NA; }
Value fn_isref(Evaluator&, Args a) { return is_area(a[0]) || is_area_list(a[0]); }

template <bool Even>
Value fn_parity(Evaluator& ev, Args a) {
  if (is_bool(a[0])) return CellError::Value;
  NUMBER_OR_RETURN(x, ev, a[0]);
  const bool even = std::fmod(std::trunc(std::fabs(x)), 2) == 0;
  return Even ? even : !even;
}

Value fn_na(Evaluator&, Args) { return CellError::NA; }

Value fn_type(Evaluator& ev, Args a) {
  if (is_array(a[0]) || (is_area(a[0]) && !std::get<Area>(a[0]).single_cell())) return 64.0;
  const Value v = ev.scalar(a[0]);
  if (is_number(v) || is_blank(v)) return 1.0;
  if (is_text(v)) return 2.0;
  if (is_bool(v)) return 4.0;
  return 16.0;
}

Value fn_n(Evaluator&, Args a) {
  if (is_number(a[0]) || is_error(a[0])) return a[0];
  if (is_bool(a[0])) return std::get<bool>(a[0]) ? 1.0 : 0.0;
  return 0.0;
}

Value fn_error_type(Evaluator&, Args a) {
  if (!is_error(a[0])) return CellError::NA;
  switch (std::get<CellError>(a[0])) {
    case CellError::Null: return 1.0;
    case CellError::Div0: return 2.0;
    case CellError::Value: return 3.0;
    case CellError::Ref: return 4.0;
    case CellError::Name: return 5.0;
    case CellError::Num: return 6.0;
    case CellError::NA: return 7.0;
    case CellError::Spill: return 9.0;
    case CellError::Calc: return 14.0;
    default: return CellError::NA;
  }
}

Value fn_formulatext(Evaluator& ev, Args a) {
  if (is_error(a[0])) return a[0];
  if (!is_area(a[0])) return CellError::NA;
  const Area& area = std::get<Area>(a[0]);
  if (area.sheet >= ev.workbook().sheets.size()) return CellError::Ref;
  const Cell* cell = ev.workbook().sheets[area.sheet].find(area.top, area.left);
  if (!cell || !cell->formula) return CellError::NA;
  if (cell->formula->parse_failed) return "=" + cell->formula->source;
  return formula_text(cell->formula->root, cell->row_offset, cell->col_offset);
}

// CELL for the kinds of information that the workbook itself holds; the others (file name, width,
// format, colour ...) are not worked out here.
Value fn_cell(Evaluator& ev, Args a) {
  auto kind_text = text_arg(ev, a[0]);
  if (auto* e = std::get_if<CellError>(&kind_text)) return *e;
  const std::string kind = fold_case(std::get<std::string>(kind_text));
  Area area{ev.current().sheet, ev.current().row, ev.current().col, ev.current().row, ev.current().col};
  if (a.size() > 1) {
    if (is_error(a[1])) return a[1];
    if (!is_area(a[1])) return CellError::Value;
    area = std::get<Area>(a[1]);
  }
  if (kind == "row") return static_cast<double>(area.top);
  if (kind == "col") return static_cast<double>(area.left);
  if (kind == "address") {
    std::string out = "$" + column_letters(area.left) + "$" + std::to_string(area.top);
    if (area.sheet != ev.current().sheet) {
      const auto& name = ev.workbook().sheets[area.sheet].name;
      std::string quoted = "'";
      for (char c : name) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      out = quoted + "'!" + out;
    }
    return out;
  }
  if (kind == "contents") {
    const Value v = ev.cell_value(area.sheet, area.top, area.left);
    return is_blank(v) ? Value(0.0) : v;
  }
  if (kind == "type") {
    const Value v = ev.cell_value(area.sheet, area.top, area.left);
    return std::string(is_blank(v) ? "b" : (is_text(v) ? "l" : "v"));
  }
  static constexpr std::string_view known[] = {"color",  "filename", "format", "parentheses",
                                               "prefix", "protect",  "width"};
  for (auto k : known)
    if (kind == k) return CellError::NotImplemented;
  return CellError::Value;
}

bool holds_formula(const Evaluator& ev, std::uint32_t sheet, std::int32_t row, std::int32_t col) {
  if (sheet >= ev.workbook().sheets.size()) return false;
  const Cell* cell = ev.workbook().sheets[sheet].find(row, col);
  return cell && cell->formula;
}

// ISFORMULA: whether the referenced cell holds a formula; a range gives one answer per cell in an
// array formula and the answer of the cell in the formula's row or column otherwise.
Value fn_isformula(Evaluator& ev, Args a) {
  if (is_error(a[0])) return a[0];
  if (!is_area(a[0])) return CellError::Value;
  const Area& area = std::get<Area>(a[0]);
  if (area.single_cell()) return holds_formula(ev, area.sheet, area.top, area.left);
  if (ev.array_mode()) {
    // The shape the range has as an array (whole columns cut to the used rows), one answer per cell.
    const ArrayPtr shape = ev.area_values(area);
    std::vector<Value> cells;
    cells.reserve(shape->cells.size());
    for (std::int32_t r = 0; r < shape->rows; ++r)
      for (std::int32_t c = 0; c < shape->cols; ++c)
        cells.emplace_back(holds_formula(ev, area.sheet, area.top + r, area.left + c));
    return make_array(shape->rows, shape->cols, std::move(cells));
  }
  const CellKey at = ev.current();
  if (area.left == area.right && at.row >= area.top && at.row <= area.bottom)
    return holds_formula(ev, area.sheet, at.row, area.left);
  if (area.top == area.bottom && at.col >= area.left && at.col <= area.right)
    return holds_formula(ev, area.sheet, area.top, at.col);
  return CellError::Value;
}

// SHEET: the position (from 1) of the formula's own sheet, of a reference's sheet or of the sheet a
// text names; SHEETS: how many sheets the workbook has, or a reference spans (always one here).
Value fn_sheet(Evaluator& ev, Args a) {
  if (a.empty() || is_blank(a[0])) return static_cast<double>(ev.current().sheet + 1);
  if (is_error(a[0])) return a[0];
  if (is_area(a[0])) return static_cast<double>(std::get<Area>(a[0]).sheet + 1);
  if (is_area_list(a[0])) {
    const auto& areas = std::get<AreaListPtr>(a[0])->areas;
    return static_cast<double>(areas.front().sheet + 1);
  }
  if (!is_text(a[0])) return CellError::NA;
  const std::string wanted = fold_case(std::get<std::string>(a[0]));
  const auto& sheets = ev.workbook().sheets;
  for (size_t i = 0; i < sheets.size(); ++i)
    if (fold_case(sheets[i].name) == wanted) return static_cast<double>(i + 1);
  return CellError::NA;
}

Value fn_sheets(Evaluator& ev, Args a) {
  if (a.empty() || is_blank(a[0])) return static_cast<double>(ev.workbook().sheets.size());
  if (is_error(a[0])) return a[0];
  if (is_area_list(a[0]) && std::get<AreaListPtr>(a[0])->across_sheets)
    return static_cast<double>(std::get<AreaListPtr>(a[0])->areas.size());
  if (is_area(a[0]) || is_area_list(a[0])) return 1.0;
  return CellError::NA;
}

// The cube functions read an OLAP connection of the workbook; there is none here, and without one the
// imitated program answers #NAME?. An error given as the connection comes through first.
Value fn_cube(Evaluator&, Args a) { return is_error(a[0]) ? a[0] : Value(CellError::Name); }

// A set comes only from CUBESET, an error here; what other values give is not worked out.
Value fn_cubesetcount(Evaluator&, Args a) { return is_error(a[0]) ? a[0] : Value(CellError::NotImplemented); }

}  // namespace

void add_information_functions(std::vector<FunctionCode>& t) {
  t.push_back({"ISBLANK", fn_isblank});
  t.push_back({"ISNUMBER", fn_isnumber});
  t.push_back({"ISTEXT", fn_istext});
  t.push_back({"ISNONTEXT", fn_isnontext});
  t.push_back({"ISLOGICAL", fn_islogical});
  t.push_back({"ISERROR", fn_iserror});
  t.push_back({"ISERR", fn_iserr});
  t.push_back({"ISNA", fn_isna});
  t.push_back({"ISEVEN", fn_parity<true>});
  t.push_back({"ISODD", fn_parity<false>});
  t.push_back({"ISREF", fn_isref});
  t.push_back({"FORMULATEXT", fn_formulatext});
  t.push_back({"ISFORMULA", fn_isformula});
  t.push_back({"SHEET", fn_sheet});
  t.push_back({"SHEETS", fn_sheets});
  t.push_back({"CELL", fn_cell});
  t.push_back({"NA", fn_na});
  t.push_back({"TYPE", fn_type});
  t.push_back({"N", fn_n});
  t.push_back({"ERROR.TYPE", fn_error_type});
  t.push_back({"CUBEKPIMEMBER", fn_cube});
  t.push_back({"CUBEMEMBER", fn_cube});
  t.push_back({"CUBEMEMBERPROPERTY", fn_cube});
  t.push_back({"CUBERANKEDMEMBER", fn_cube});
  t.push_back({"CUBESET", fn_cube});
  t.push_back({"CUBESETCOUNT", fn_cubesetcount});
  t.push_back({"CUBEVALUE", fn_cube});
}

}  // namespace formula
