/*
 * Joins the rows of the function table with the code each family registers, finds functions by
 * name, and holds the argument and criteria helpers that the families share. The joined table and
 * its name index are built on first use and kept, because the index points into the table.
 * Criteria take one path: a Criterion parses its operand once, for_each_match() turns the
 * conditions into matching offsets, and matching_numbers() reads the target at those offsets.
 * Failures travel as CellError values, and numbers gathered before an error must be dropped by the
 * caller.
 */
#include "formula/functions.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "formula/bond_functions.h"
#include "formula/complex_functions.h"
#include "formula/conversion_functions.h"
#include "formula/database_functions.h"
#include "formula/date_functions.h"
#include "formula/distribution_functions.h"
#include "formula/dynamic_array_functions.h"
#include "formula/evaluator.h"
#include "formula/financial_functions.h"
#include "formula/group_functions.h"
#include "formula/information_functions.h"
#include "formula/lambda_functions.h"
#include "formula/logical_functions.h"
#include "formula/lookup_functions.h"
#include "formula/math_functions.h"
#include "formula/regex_functions.h"
#include "formula/regression_functions.h"
#include "formula/statistical_functions.h"
#include "formula/text_functions.h"
#include "formula/unit_conversion.h"

namespace formula {

namespace {

// The code of every family, in the order the families register it.
const std::vector<FunctionCode>& registered_code() {
  // Built once and then left alone: all_functions() takes pointers into this vector while it joins
  // the rows.
  static const std::vector<FunctionCode> code = [] {
    std::vector<FunctionCode> t;
    add_math_functions(t);
    add_statistical_functions(t);
    add_logical_functions(t);
    add_lookup_functions(t);
    add_text_functions(t);
    add_date_functions(t);
    add_information_functions(t);
    add_financial_functions(t);
    add_distribution_functions(t);
    add_conversion_functions(t);
    add_database_functions(t);
    add_regression_functions(t);
    add_unit_conversion_functions(t);
    add_dynamic_array_functions(t);
    add_complex_functions(t);
    add_lambda_functions(t);
    add_bond_functions(t);
    add_regex_functions(t);
    add_group_functions(t);
    return t;
  }();
  return code;
}

}  // namespace

const std::vector<FunctionInfo>& all_functions() {
  static const std::vector<FunctionInfo> table = [] {
    // emplace() keeps the first entry for a name, so of two registrations the earlier family's
    // code is used.
    std::unordered_map<std::string_view, const FunctionCode*> code;
    for (const auto& c : registered_code()) code.emplace(c.name, &c);
    std::vector<FunctionInfo> t;
    for (const auto& row : function_rows()) {
      const auto it = code.find(row.name);
      // A row without code is reported by function_table_faults() and left unknown here.
      if (!row.implemented() || it == code.end()) continue;
      // A FunctionCode constructor sets one of eager and lazy and leaves the other null, so both
      // are copied and the non-null one tells how to call the function.
      t.push_back(FunctionInfo{row.name, row.min_args, row.max_args, it->second->eager, it->second->lazy, row.params,
                               row.has(kAreaLists), row.has(kAcrossSheets)});
    }
    return t;
  }();
  return table;
}

const FunctionInfo* find_function(std::string_view upper_name) {
  // The index stores pointers into the vector of all_functions(), which stays valid because that
  // vector does not grow once built. The lookup is exact, so "sum" is not found where "SUM" is.
  static const std::unordered_map<std::string_view, const FunctionInfo*> index = [] {
    std::unordered_map<std::string_view, const FunctionInfo*> m;
    for (const auto& f : all_functions()) m.emplace(f.name, &f);
    return m;
  }();
  const auto it = index.find(upper_name);
  return it == index.end() ? nullptr : it->second;
}

std::vector<std::string> function_table_faults() {
  std::vector<std::string> faults;
  std::unordered_map<std::string_view, int> code_count;
  for (const auto& c : registered_code()) {
    // Comparing with exactly 2 reports a name once, even if it is registered three times.
    if (++code_count[c.name] == 2) faults.push_back(std::string(c.name) + " has code registered twice");
    const FunctionRow* row = function_row(c.name);
    if (!row) faults.push_back(std::string(c.name) + " has code but no row in the function table");
    else if (!row->implemented())
      faults.push_back(std::string(c.name) + " has code but its row says it is not implemented");
  }
  std::string_view previous;
  for (const auto& row : function_rows()) {
    // "<=" catches a repeated name as well as a wrong order. The empty starting value lets any
    // non-empty first name pass.
    if (row.name <= previous) faults.push_back(std::string(row.name) + " is out of order in the function table");
    previous = row.name;
    if (row.implemented() && !code_count.contains(row.name))
      faults.push_back(std::string(row.name) + " is marked implemented but has no code");
    // The letters may not be empty because FunctionInfo::param() indexes them with size() - 1.
    if (row.min_args > row.max_args || row.params.empty())
      faults.push_back(std::string(row.name) + " has no sound argument count or letters");
  }
  return faults;
}

bool is_implemented_function(std::string_view written) {
  // A name read as user defined is refused even if the rest of it spells a library function.
  const FunctionName name = read_function_name(written);
  return !name.user_defined && find_function(name.upper) != nullptr;
}

// Without a star the last letter serves all further arguments. With one, the letters before it are
// used once and those after it repeat in turn: for "va*rc", indexes 0 to 4 give v, a, r, c, r. At
// least one letter must follow the star, or the modulus would be zero.
char FunctionInfo::param(size_t index) const {
  const auto star = params.find('*');
  if (star == std::string_view::npos) return params[std::min(index, params.size() - 1)];
  if (index < star) return params[index];
  const size_t group = params.size() - star - 1;
  return params[star + 1 + (index - star) % group];
}

// The case numbers are the positions of the alternatives in Value's variant, so a change of their
// order must be followed here. visit may already have run for earlier numbers when an error is
// returned.
std::optional<CellError> collect_numbers(Evaluator& ev, const Value& arg, const std::function<void(double)>& visit) {
  std::optional<CellError> error;
  switch (arg.index()) {
    case 0: return std::nullopt;
    case 1: visit(std::get<double>(arg)); return std::nullopt;
    case 2: visit(std::get<bool>(arg) ? 1.0 : 0.0); return std::nullopt;
    case 3: {
      auto n = to_number(arg, ev.date1904());
      if (auto* e = std::get_if<CellError>(&n)) return *e;
      visit(std::get<double>(n));
      return std::nullopt;
    }
    case 4: return std::get<CellError>(arg);
    case 5:
      // The callback cannot stop the walk, so after the first error it ignores the cells that
      // follow.
      ev.for_each_cell(std::get<Area>(arg), [&](std::int32_t, std::int32_t, const Value& v) {
        if (error) return;
        if (is_number(v)) visit(std::get<double>(v));
        else if (is_error(v))
          error = std::get<CellError>(v);
      });
      return error;
    case 6:
      for (const auto& v : std::get<ArrayPtr>(arg)->cells) {
        if (is_number(v)) visit(std::get<double>(v));
        else if (is_error(v))
          return std::get<CellError>(v);
      }
      return std::nullopt;
    case 7:
      // Each area goes back through the range case above; a cell that lies in two listed areas is
      // visited twice.
      for (const auto& area : std::get<AreaListPtr>(arg)->areas)
        if (auto e = collect_numbers(ev, Value(area), visit)) return e;
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<CellError> collect_numbers(Evaluator& ev, std::span<const Value> args, std::vector<double>& out) {
  // On an error, out still holds the numbers taken before it.
  for (const auto& a : args)
    if (auto e = collect_numbers(ev, a, [&](double d) { out.push_back(d); })) return e;
  return std::nullopt;
}

Value variance_of(std::span<const double> numbers, bool sample, bool standard_deviation) {
  const size_t n = numbers.size();
  // A sample divides by n - 1 and so needs two numbers. For 1 to 5 the mean is 3 and the squares
  // add up to 10, giving 2.5 for a sample and 2 for the population.
  if (n < (sample ? 2u : 1u)) return CellError::Div0;
  double mean = 0;
  for (double d : numbers) mean += d;
  mean /= static_cast<double>(n);
  double ss = 0;
  for (double d : numbers) ss += (d - mean) * (d - mean);
  const double var = ss / static_cast<double>(sample ? n - 1 : n);
  return standard_deviation ? std::sqrt(var) : var;
}

NumberOrError number_arg(Evaluator& ev, const Value& arg) { return to_number(ev.scalar(arg), ev.date1904()); }

std::variant<std::string, CellError> text_arg(Evaluator& ev, const Value& arg) { return to_text(ev.scalar(arg)); }

std::variant<bool, CellError> bool_arg(Evaluator& ev, const Value& arg) { return to_bool(ev.scalar(arg)); }

// An array comes back as the argument's own ArrayPtr, not as a copy of its cells. An error
// argument becomes a 1 by 1 grid that holds the error.
ArrayPtr grid_arg(Evaluator& ev, const Value& arg) {
  if (is_area(arg)) return ev.area_values(std::get<Area>(arg));
  if (is_array(arg)) return std::get<ArrayPtr>(arg);
  return make_array(1, 1, {arg});
}

std::variant<ArrayPtr, CellError> matrix_arg(Evaluator& ev, const Value& arg) {
  if (is_error(arg)) return std::get<CellError>(arg);
  ArrayPtr m = grid_arg(ev, arg);
  // The first element that is not a number decides, in stored order: a text ahead of an error
  // gives #VALUE!, not that error.
  for (const auto& v : m->cells) {
    if (is_error(v)) return std::get<CellError>(v);
    if (!is_number(v)) return CellError::Value;
  }
  if (m->cells.empty()) return CellError::Value;
  return m;
}

namespace {

// Where the character that begins at `at` ends, with the marks that combine with it ("i" and the dot
// above of a folded "İ" are one character), so that a "?" takes what the user sees as one character.
size_t character_end(std::string_view text, size_t at) {
  // U8_NEXT moves the index past one code point and sets c negative for malformed bytes. `from`
  // must lie inside the text.
  auto next = [&](size_t from, UChar32* c) {
    auto i = static_cast<std::int32_t>(from);
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), *c);
    return static_cast<size_t>(i);
  };
  UChar32 c;
  size_t end = next(at, &c);
  // For "i" followed by the two-byte combining dot, the end moves from 1 to 3. Malformed bytes end
  // the loop, so they are not joined to the character before them.
  while (end < text.size()) {
    const size_t after = next(end, &c);
    if (c < 0 || (U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) break;
    end = after;
  }
  return end;
}

}  // namespace

// Both texts must be folded by the caller, since literals are compared byte by byte.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with backtracking to the last "*", a character at a time.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // A tilde makes the next pattern character literal. One that ends the pattern fails this test
    // and is compared as an ordinary character below.
    if (p < pattern.size() && pattern[p] == '~' && p + 1 < pattern.size()) {
      if (pattern[p + 1] == text[t]) {
        p += 2;
        ++t;
        continue;
      }
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      t = character_end(text, t);
      continue;
    } else if (p < pattern.size() && pattern[p] == text[t] && pattern[p] != '*') {
      ++p;
      ++t;
      continue;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first takes nothing; mark remembers how far it has reached in the text.
      star = p++;
      mark = t;
      continue;
    }
    if (star == std::string_view::npos) return false;
    // The last star takes one more character and the pattern after it is tried again. Moving by
    // whole characters keeps a literal from matching in the middle of one. Earlier stars need no
    // retry, as they already took the shortest text that worked.
    p = star + 1;
    t = mark = character_end(text, mark);
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A blank criterion becomes "equals 0", which an empty cell does not meet, because matches()
// compares a number operand with numbers and number-like texts.
Criterion::Criterion(const Value& criterion, bool date1904) {
  if (is_blank(criterion)) {
    operand_ = 0.0;
    return;
  }
  if (!is_text(criterion)) {
    operand_ = criterion;
    return;
  }
  std::string_view s = std::get<std::string>(criterion);
  // The two-character operators are tested first, or "<=5" would be read as "<" with the operand
  // "=5".
  if (s.starts_with("<=")) op_ = Op::Le, s.remove_prefix(2);
  else if (s.starts_with(">="))
    op_ = Op::Ge, s.remove_prefix(2);
  else if (s.starts_with("<>"))
    op_ = Op::Ne, s.remove_prefix(2);
  else if (s.starts_with("<"))
    op_ = Op::Lt, s.remove_prefix(1);
  else if (s.starts_with(">"))
    op_ = Op::Gt, s.remove_prefix(1);
  else if (s.starts_with("="))
    op_ = Op::Eq, s.remove_prefix(1);
  if (s.empty()) {
    // "" takes empty cells and empty texts alike; "=" only truly empty cells, "<>" every other cell.
    operand_ = Blank{};
    // True only when the whole criterion is empty. After "=" or "<>" the remainder s is empty but
    // the criterion is not.
    empty_text_is_empty_ = std::get<std::string>(criterion).empty();
    return;
  }
  // Numbers are tried before booleans, errors and plain text, so the text "5" selects like the
  // number 5.
  if (auto n = parse_number_text(s, date1904)) {
    operand_ = *n;
    return;
  }
  const auto folded = fold_case(s);
  if (folded == "true" || folded == "false") {
    operand_ = folded == "true";
    return;
  }
  if (auto e = error_from_text(s)) {
    operand_ = *e;
    return;
  }
  operand_ = std::string(s);
  // With an ordering operator, "*" and "?" stay plain characters. A lone "~" also turns matching
  // on, so that "a~*" can find a literal star.
  if ((op_ == Op::Eq || op_ == Op::Ne) && s.find_first_of("*?~") != std::string_view::npos) {
    wildcard_ = true;
    pattern_ = folded;
  }
}

// The operand's type picks the comparison. A cell of another type satisfies "<>" and fails the
// other operators, apart from number-like texts and the blank operand.
bool Criterion::matches(const Value& cell) const {
  // c is the sign of comparing the cell with the operand, so a negative value means that the cell
  // comes first.
  auto decide = [this](int c) {
    switch (op_) {
      case Op::Eq: return c == 0;
      case Op::Ne: return c != 0;
      case Op::Lt: return c < 0;
      case Op::Le: return c <= 0;
      case Op::Gt: return c > 0;
      case Op::Ge: return c >= 0;
    }
    return false;
  };
  if (is_blank(operand_)) {
    const bool empty = is_blank(cell) || (empty_text_is_empty_ && is_text(cell) && std::get<std::string>(cell).empty());
    if (op_ == Op::Eq) return empty;
    if (op_ == Op::Ne) return !empty;
    return false;
  }
  if (is_number(operand_)) {
    double v;
    // With "<" or ">" a text cell is not converted: the text "5" fails ">3".
    if (is_number(cell)) v = std::get<double>(cell);
    else if (is_text(cell) && (op_ == Op::Eq || op_ == Op::Ne)) {
      // A text that reads as the number is that number for "=" and "<>" alike.
      auto n = parse_number_text(std::get<std::string>(cell));
      if (!n) return op_ == Op::Ne;
      v = *n;
    } else
      return op_ == Op::Ne;
    const double o = std::get<double>(operand_);
    return decide(v < o ? -1 : (v > o ? 1 : 0));
  }
  if (is_text(operand_)) {
    if (!is_text(cell)) return op_ == Op::Ne;
    if (wildcard_) {
      // The pattern was folded when parsed, so the cell must be folded too; this makes wildcards
      // blind to case.
      const bool m = wildcard_match(pattern_, fold_case(std::get<std::string>(cell)));
      return op_ == Op::Eq ? m : !m;
    }
    return decide(compare_values(cell, operand_));
  }
  if (is_bool(operand_)) {
    if (!is_bool(cell)) return op_ == Op::Ne;
    return decide(compare_values(cell, operand_));
  }
  if (is_error(operand_)) {
    // Errors have no order, so "<" and its kin match no cell here.
    const bool same = is_error(cell) && std::get<CellError>(cell) == std::get<CellError>(operand_);
    return op_ == Op::Ne ? !same : (op_ == Op::Eq && same);
  }
  return false;
}

std::variant<std::vector<Condition>, CellError> read_conditions(Evaluator& ev, std::span<const Value> args,
                                                                size_t first, const Area* shape) {
  std::vector<Condition> conditions;
  // `first` must not exceed the argument count, or the unsigned subtraction wraps round.
  if ((args.size() - first) % 2 != 0) return CellError::Value;
  for (size_t i = first; i + 1 < args.size(); i += 2) {
    if (!is_area(args[i])) return CellError::Value;
    const Area& area = std::get<Area>(args[i]);
    // Without a given shape, the first range sets the shape for the rest.
    const Area& reference = shape ? *shape : (conditions.empty() ? area : conditions.front().area);
    if (area.rows() != reference.rows() || area.cols() != reference.cols()) return CellError::Value;
    const Value criterion = ev.scalar(args[i + 1]);
    conditions.push_back(Condition{area, Criterion(criterion, ev.date1904())});
  }
  return conditions;
}

std::optional<CellError> for_each_match(Evaluator& ev, const Area& driver, std::span<const Condition> conditions,
                                        const MatchVisitor& visit) {
  // Offsets count from each area's own corner, so areas in different places or sheets line up.
  auto all_hold = [&](std::int32_t dr, std::int32_t dc) {
    for (const auto& c : conditions)
      if (!c.criterion.matches(ev.cell_value(c.area.sheet, c.area.top + dr, c.area.left + dc))) return false;
    return true;
  };
  bool blanks = false;
  // One criterion that accepts empty cells, such as "<>5", is enough to require the full walk
  // below, as a match may then lie where the driver is empty.
  for (const auto& c : conditions) blanks = blanks || c.criterion.matches(Blank{});
  if (!blanks) {
    // The driving cells come column by column; visit in row order so that results keep their order.
    std::vector<std::pair<std::int32_t, std::int32_t>> hits;
    ev.for_each_cell(driver, [&](std::int32_t row, std::int32_t col, const Value&) {
      const std::int32_t dr = row - driver.top, dc = col - driver.left;
      if (all_hold(dr, dc)) hits.emplace_back(dr, dc);
    });
    // Pairs sort by row and then by column.
    std::sort(hits.begin(), hits.end());
    for (const auto& [dr, dc] : hits) visit(dr, dc);
    return std::nullopt;
  }
  std::int32_t rows = 0, cols = 0;
  for (const auto& c : conditions) {
    // Extents are measured from the area's corner, not from the used part's. A1:A1000 used down to
    // A5 gives 5 rows. Offsets beyond the largest extent are not visited, even where each
    // criterion would accept an empty cell.
    const Area used = ev.used_part(c.area);
    rows = std::max(rows, used.bottom - c.area.top + 1);
    cols = std::max(cols, used.right - c.area.left + 1);
  }
  const Area used_driver = ev.used_part(driver);
  rows = std::min(std::max(rows, used_driver.bottom - driver.top + 1), driver.rows());
  cols = std::min(std::max(cols, used_driver.right - driver.left + 1), driver.cols());
  for (std::int32_t dr = 0; dr < rows; ++dr)
    for (std::int32_t dc = 0; dc < cols; ++dc)
      if (all_hold(dr, dc)) visit(dr, dc);
  return std::nullopt;
}

std::variant<std::vector<double>, CellError> matching_numbers(Evaluator& ev, const Area& target,
                                                              std::span<const Condition> conditions) {
  std::vector<double> out;
  std::optional<CellError> error;
  // The target drives the walk: where it is empty there is no number to take, so skipping those
  // positions loses nothing.
  for_each_match(ev, target, conditions, [&](std::int32_t dr, std::int32_t dc) {
    const Value v = ev.cell_value(target.sheet, target.top + dr, target.left + dc);
    if (is_number(v)) out.push_back(std::get<double>(v));
    else if (is_error(v) && !error)
      error = std::get<CellError>(v);
  });
  if (error) return *error;
  return out;
}

std::variant<std::vector<double>, CellError> single_condition_numbers(Evaluator& ev, std::span<const Value> args) {
  if (!is_area(args[0])) return CellError::Value;
  const Area range = std::get<Area>(args[0]);
  Area target = range;
  // A blank third argument counts as left out.
  if (args.size() > 2 && !is_blank(args[2])) {
    if (!is_area(args[2])) return CellError::Value;
    const Area& given = std::get<Area>(args[2]);
    // Only the corner of the given range counts: criteria over A1:A5 with D1 as third argument
    // read D1:D5.
    target = Area{given.sheet, given.top, given.left, given.top + range.rows() - 1, given.left + range.cols() - 1};
  }
  const Condition condition{range, Criterion(ev.scalar(args[1]), ev.date1904())};
  return matching_numbers(ev, target, std::span<const Condition>(&condition, 1));
}

std::variant<std::vector<double>, CellError> multiple_condition_numbers(Evaluator& ev, std::span<const Value> args) {
  if (!is_area(args[0])) return CellError::Value;
  const Area target = std::get<Area>(args[0]);
  // Passing the target as the shape makes a criteria range of another size give #VALUE!.
  auto conditions = read_conditions(ev, args, 1, &target);
  if (auto* e = std::get_if<CellError>(&conditions)) return *e;
  return matching_numbers(ev, target, std::get<std::vector<Condition>>(conditions));
}

}  // namespace formula
