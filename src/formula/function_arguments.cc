/*
 * Turns evaluated arguments into the plain numbers, texts, truth values and grids that function
 * code works on. Single values are first reduced by the evaluator's scalar() and then converted,
 * while aggregates walk ranges and arrays through collect_numbers. Errors travel back as return
 * values, so a caller must test the result before using it.
 */
#include "formula/function_arguments.h"

#include <cmath>

#include "formula/evaluator.h"

namespace formula {

// The case labels are positions in the Value variant, so reordering its alternatives means
// renumbering them here. Numbers met before an error have already been passed to visit, so a
// caller must drop its partial result when an error comes back.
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
      ev.for_each_cell(std::get<Area>(arg), [&](std::int32_t, std::int32_t, const Value& v) {
        // The callback has no way to end the walk, so after the first error it ignores the
        // remaining cells: 1, #N/A, 2 visits 1 and returns #N/A.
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
      // Wrapping each area in a Value sends it through the range case above; overlapping areas are
      // not merged.
      for (const auto& area : std::get<AreaListPtr>(arg)->areas)
        if (auto e = collect_numbers(ev, Value(area), visit)) return e;
      return std::nullopt;
  }
  return std::nullopt;
}

// Appends to out without clearing it, and on an error leaves there the numbers gathered so far.
std::optional<CellError> collect_numbers(Evaluator& ev, std::span<const Value> args, std::vector<double>& out) {
  for (const auto& a : args)
    if (auto e = collect_numbers(ev, a, [&](double d) { out.push_back(d); })) return e;
  return std::nullopt;
}

Value variance_of(std::span<const double> numbers, bool sample, bool standard_deviation) {
  const size_t n = numbers.size();
  // A sample of one number would divide by n - 1 = 0 below. For 2, 4, 6 the mean is 4 and the
  // squares sum to 8, giving 4 for a sample and 8/3 for a population.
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

// A lone value, even an error, becomes a 1 by 1 grid, so callers must look for errors among the
// cells.
ArrayPtr grid_arg(Evaluator& ev, const Value& arg) {
  if (is_area(arg)) return ev.area_values(std::get<Area>(arg));
  if (is_array(arg)) return std::get<ArrayPtr>(arg);
  return make_array(1, 1, {arg});
}

std::variant<ArrayPtr, CellError> matrix_arg(Evaluator& ev, const Value& arg) {
  if (is_error(arg)) return std::get<CellError>(arg);
  ArrayPtr m = grid_arg(ev, arg);
  // The first unfit cell in stored order decides: text before #N/A gives #VALUE!, the reverse
  // gives #N/A.
  for (const auto& v : m->cells) {
    if (is_error(v)) return std::get<CellError>(v);
    if (!is_number(v)) return CellError::Value;
  }
  if (m->cells.empty()) return CellError::Value;
  return m;
}

}  // namespace formula
