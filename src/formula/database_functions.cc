/*
 * Answers the database functions by filtering the records of an area and folding one field of
 * those that remain. The first row of the database and of the criteria range holds headers, which
 * tie a condition to a database column. selected_values does the shared work: it checks the
 * arguments, finds the field, has read_criteria parse the conditions and tests the records. The
 * sums, extremes and variances then go through selected_numbers, while the counts and DGET take
 * the raw values, because blanks and texts matter to them.
 */
#include "formula/database_functions.h"

#include <cmath>
#include <optional>

#include "formula/criteria.h"
#include "formula/evaluator.h"
#include "formula/function_arguments.h"

namespace formula {

namespace {

using Args = std::span<const Value>;

// One alternative of the criteria range: a condition per database column it names.
struct CriteriaRow {
  // All of these must hold for a record, and a record needs just one such row. A column may appear
  // twice, as in ">1" and "<5" under two equal headers. An empty list holds for every record.
  std::vector<std::pair<std::int32_t, Criterion>> conditions;  // database column offset, condition
};

// The position (0-based) of a header among the database's headers, without regard to case.
std::optional<std::int32_t> header_offset(Evaluator& ev, const Area& database, const Value& name) {
  auto wanted = to_text(name);
  // A name that is an error matches no column; a header cell that is an error is passed over in
  // the same way below.
  if (std::holds_alternative<CellError>(wanted)) return std::nullopt;
  const std::string folded = fold_case(std::get<std::string>(wanted));
  for (std::int32_t c = 0; c < database.cols(); ++c) {
    auto header = to_text(ev.cell_value(database.sheet, database.top, database.left + c));
    // With duplicate headers the leftmost column wins.
    if (auto* h = std::get_if<std::string>(&header); h && fold_case(*h) == folded) return c;
  }
  return std::nullopt;
}

// A criterion written as plain text finds the values that begin with it, as the database functions
// have always read their criteria; "=text" asks for the text itself.
Criterion database_criterion(const Value& v, bool date1904) {
  if (is_text(v)) {
    const auto& s = std::get<std::string>(v);
    const bool has_operator = !s.empty() && (s[0] == '=' || s[0] == '<' || s[0] == '>');
    // "Ann" becomes "Ann*" and also finds "Anna". Texts with an operator and texts that read as
    // numbers stay as they are, so "5" does not find 50.
    if (!has_operator && !parse_number_text(s, date1904)) return Criterion(Value(s + "*"), date1904);
  }
  return Criterion(v, date1904);
}

std::variant<std::vector<CriteriaRow>, CellError> read_criteria(Evaluator& ev, const Area& database,
                                                                const Area& criteria) {
  // A header row alone has no place for a condition.
  if (criteria.rows() < 2) return CellError::Value;
  const Area used = ev.used_part(criteria);
  // Runs parallel to the criteria columns. An entry stays empty for a blank or unknown header,
  // which does no harm until a condition is found beneath it.
  std::vector<std::optional<std::int32_t>> columns;
  for (std::int32_t c = 0; c < criteria.cols(); ++c) {
    const Value header = ev.cell_value(criteria.sheet, criteria.top, criteria.left + c);
    if (is_blank(header)) {
      columns.emplace_back();
      continue;
    }
    columns.push_back(header_offset(ev, database, header));
  }
  std::vector<CriteriaRow> rows;
  // Stops at the last used row, because each blank row below would add an alternative without
  // conditions and so select every record. The first row under the headers is read in any case, so
  // a blank one there does select them all.
  for (std::int32_t r = criteria.top + 1; r <= std::max(used.bottom, criteria.top + 1); ++r) {
    CriteriaRow row;
    for (std::int32_t c = 0; c < criteria.cols(); ++c) {
      const Value v = ev.cell_value(criteria.sheet, r, criteria.left + c);
      // A blank cell sets no condition for its column.
      if (is_blank(v)) continue;
      if (is_error(v)) return std::get<CellError>(v);
      // A condition under a header that no database column has is a computed criterion: what its
      // formula means for each record is not worked out here.
      if (!columns[static_cast<size_t>(c)]) return CellError::NotImplemented;
      row.conditions.emplace_back(*columns[static_cast<size_t>(c)], database_criterion(v, ev.date1904()));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The values of the chosen field in the records that meet the criteria; without a field, a 1 per record.
std::variant<std::vector<Value>, CellError> selected_values(Evaluator& ev, Args args, bool field_optional) {
  if (is_error(args[0])) return std::get<CellError>(args[0]);
  if (is_error(args[2])) return std::get<CellError>(args[2]);
  // Only the database and the criteria must be ranges; the field may be a number, a name or a
  // single cell.
  if (!is_area(args[0]) || !is_area(args[2])) return CellError::Value;
  const Area& database = std::get<Area>(args[0]);
  std::optional<std::int32_t> field;
  const Value field_value = ev.scalar(args[1]);
  if (is_error(field_value)) return std::get<CellError>(field_value);
  if (is_number(field_value)) {
    const double n = std::trunc(std::get<double>(field_value));
    // Fields are numbered from 1 and fractions are cut off: 2.9 means the second column, offset 1.
    if (n < 1 || n > database.cols()) return CellError::Value;
    field = static_cast<std::int32_t>(n) - 1;
  } else if (!is_blank(field_value)) {
    field = header_offset(ev, database, field_value);
    if (!field) return CellError::Value;
  } else if (!field_optional) {
    return CellError::Value;
  }
  auto criteria = read_criteria(ev, database, std::get<Area>(args[2]));
  if (auto* e = std::get_if<CellError>(&criteria)) return *e;
  const auto& rows = std::get<std::vector<CriteriaRow>>(criteria);
  const Area used = ev.used_part(database);
  std::vector<Value> out;
  // Starts below the headers and ends with the used part, so a database given as whole columns is
  // not walked to the end of the sheet.
  for (std::int32_t r = database.top + 1; r <= used.bottom; ++r) {
    // An "or" over the criteria rows, with an "and" over the conditions inside a row. A record
    // that meets several rows is still taken once.
    bool chosen = false;
    for (const auto& row : rows) {
      bool all = true;
      for (const auto& [offset, criterion] : row.conditions)
        if (!criterion.matches(ev.cell_value(database.sheet, r, database.left + offset))) {
          all = false;
          break;
        }
      if (all) {
        chosen = true;
        break;
      }
    }
    if (!chosen) continue;
    // Blank values are kept, so the list has one entry per chosen record; fn_dget relies on that
    // to tell one match from several. The 1 that stands in for a missing field is both a number
    // and not blank, so DCOUNT and DCOUNTA count every chosen record.
    out.push_back(field ? ev.cell_value(database.sheet, r, database.left + *field) : Value(1.0));
  }
  return out;
}

std::variant<std::vector<double>, CellError> selected_numbers(Evaluator& ev, Args args) {
  // The `false` makes the field compulsory, so an empty one gives #VALUE!.
  auto values = selected_values(ev, args, false);
  if (auto* e = std::get_if<CellError>(&values)) return *e;
  std::vector<double> out;
  for (const auto& v : std::get<std::vector<Value>>(values))
    if (is_number(v)) out.push_back(std::get<double>(v));
  return out;
}

// Declares `var` as a reference into the local var_r, valid until the enclosing function ends, and
// returns early on an error. It expands to several statements, so it cannot be the unbraced body
// of an `if`.
#define SELECTED_OR_RETURN(var, expr)                        \
  auto var##_r = expr;                                       \
  if (auto* e = std::get_if<CellError>(&var##_r)) return *e; \
  auto& var = std::get<std::vector<double>>(var##_r);

template <int Kind>  // 0 sum, 1 average, 2 max, 3 min, 4 product
Value database_fold(Evaluator& ev, Args args) {
  SELECTED_OR_RETURN(v, selected_numbers(ev, args));
  // No numbers to average would mean dividing by zero, hence #DIV/0!; the other kinds give 0, the
  // product too. The check also guards v.front() below.
  if (v.empty()) return Kind == 1 ? Value(CellError::Div0) : Value(0.0);
  // The extremes start from the first number, since a start of 0 would win over a list of
  // negatives. The product starts from 1.
  double r = Kind == 4 ? 1 : (Kind == 2 || Kind == 3 ? v.front() : 0);
  for (double d : v) {
    if (Kind == 0 || Kind == 1) r += d;
    else if (Kind == 2)
      r = std::max(r, d);
    else if (Kind == 3)
      r = std::min(r, d);
    else
      r *= d;
  }
  // For 2 and 4 the sum 6 is divided by the 2 numbers found, not by the number of records chosen.
  if (Kind == 1) r /= static_cast<double>(v.size());
  return finite_or_num(r);
}

template <bool Sample, bool StdDev>
Value database_variance(Evaluator& ev, Args args) {
  SELECTED_OR_RETURN(v, selected_numbers(ev, args));
  // The flags pass straight through: Sample picks between sample and population, StdDev between
  // deviation and variance, so <true, true> serves DSTDEV and <false, false> DVARP.
  return variance_of(v, Sample, StdDev);
}

template <bool All>
Value database_count(Evaluator& ev, Args args) {
  auto values = selected_values(ev, args, true);
  if (auto* e = std::get_if<CellError>(&values)) return *e;
  double count = 0;
  // Adds 1 for a value that passes: DCOUNTA takes what is not blank, DCOUNT just the numbers. A
  // text therefore counts in the first and not in the second.
  for (const auto& v : std::get<std::vector<Value>>(values)) count += All ? !is_blank(v) : is_number(v);
  return count;
}

Value fn_dget(Evaluator& ev, Args args) {
  auto values = selected_values(ev, args, false);
  if (auto* e = std::get_if<CellError>(&values)) return *e;
  const auto& v = std::get<std::vector<Value>>(values);
  // DGET needs exactly one record: none gives #VALUE!, several give #NUM!, even when their values
  // are equal.
  if (v.empty()) return CellError::Value;
  if (v.size() > 1) return CellError::Num;
  // A chosen record with an empty field gives 0, as opposed to the error for no record at all.
  return is_blank(v.front()) ? Value(0.0) : v.front();
}

}  // namespace

// The number given to database_fold must follow the list at its declaration. The flags of
// database_variance stand in the order Sample, StdDev; swapping them would exchange DSTDEVP and
// DVAR without a compile error.
void add_database_functions(std::vector<FunctionCode>& t) {
  t.push_back({"DSUM", database_fold<0>});
  t.push_back({"DAVERAGE", database_fold<1>});
  t.push_back({"DMAX", database_fold<2>});
  t.push_back({"DMIN", database_fold<3>});
  t.push_back({"DPRODUCT", database_fold<4>});
  t.push_back({"DCOUNT", database_count<false>});
  t.push_back({"DCOUNTA", database_count<true>});
  t.push_back({"DGET", fn_dget});
  t.push_back({"DSTDEV", database_variance<true, true>});
  t.push_back({"DSTDEVP", database_variance<false, true>});
  t.push_back({"DVAR", database_variance<true, false>});
  t.push_back({"DVARP", database_variance<false, false>});
}

}  // namespace formula
