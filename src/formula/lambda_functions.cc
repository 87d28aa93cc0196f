#include "formula/lambda_functions.h"

#include <cmath>

#include "formula/evaluator.h"
#include "formula/function_arguments.h"

namespace formula {

namespace {

using Nodes = std::span<const Node>;

// Drops the names bound inside a LET when it ends, also by an exception.
struct Scope {
  Evaluator& ev;
  size_t mark;
  explicit Scope(Evaluator& e) : ev(e), mark(e.locals_mark()) {}
  ~Scope() { ev.unbind_to(mark); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

LocalName passed(Value v) { return LocalName{{}, std::move(v), nullptr, false}; }

// LET(name, value, [name, value ...], calculation): each value sees the names bound before it.
Value fn_let(Evaluator& ev, Nodes args) {
  if (args.size() % 2 == 0) return CellError::Value;
  const Scope scope(ev);
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i].kind != NodeKind::Name) return CellError::Name;
    LocalName binding{fold_case(args[i].text), Blank{}, ev.lambda_of(args[i + 1]), false};
    if (!binding.lambda) binding.value = ev.eval(args[i + 1]);
    ev.bind(std::move(binding));
  }
  return ev.eval(args.back());
}

// A LAMBDA that is not called where it is written: a function as a cell's value, or handed on in a
// way that is not worked out here.
Value fn_lambda(Evaluator&, Nodes) { return CellError::NotImplemented; }

// ISOMITTED(parameter): whether the call of the LAMBDA left that parameter out.
Value fn_isomitted(Evaluator& ev, Nodes args) {
  if (args[0].kind != NodeKind::Name) return false;
  const LocalName* bound = ev.local(args[0].text);
  return bound != nullptr && bound->omitted;
}

// The function of the last argument, taking exactly `parameters` arguments.
std::variant<std::shared_ptr<const Lambda>, CellError> lambda_argument(Evaluator& ev, const Node& node,
                                                                       size_t parameters) {
  auto fn = ev.lambda_of(node);
  if (!fn || fn->parameters() != parameters) return CellError::Value;
  return fn;
}

#define LAMBDA_OR_RETURN(var, ev, node, parameters)                    \
  std::shared_ptr<const Lambda> var;                                   \
  {                                                                    \
    auto var##_f = lambda_argument(ev, node, parameters);              \
    if (auto* e = std::get_if<CellError>(&var##_f)) return *e;         \
    var = std::move(std::get<std::shared_ptr<const Lambda>>(var##_f)); \
  }

// A result that goes into one element of an array: a single value; an array there is #CALC!.
Value single_result(Evaluator& ev, const Value& v) {
  if (is_array(v) && std::get<ArrayPtr>(v)->cells.size() != 1) return CellError::Calc;
  if (is_area(v) && !std::get<Area>(v).single_cell()) return CellError::Calc;
  return ev.scalar(v);
}

ArrayPtr array_argument(Evaluator& ev, const Node& node) { return grid_arg(ev, ev.eval(node)); }

// MAP(array, [array ...], lambda): the function applied to the elements at each position.
Value fn_map(Evaluator& ev, Nodes args) {
  LAMBDA_OR_RETURN(fn, ev, args.back(), args.size() - 1);
  std::vector<ArrayPtr> arrays;
  std::int32_t rows = 1, cols = 1;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    arrays.push_back(array_argument(ev, args[i]));
    rows = std::max(rows, arrays.back()->rows);
    cols = std::max(cols, arrays.back()->cols);
  }
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(rows) * static_cast<size_t>(cols));
  for (std::int32_t r = 0; r < rows; ++r)
    for (std::int32_t c = 0; c < cols; ++c) {
      std::vector<LocalName> elements;
      bool missing = false;
      for (const auto& a : arrays) {
        const std::int32_t rr = a->rows == 1 ? 0 : r, cc = a->cols == 1 ? 0 : c;
        missing = missing || rr >= a->rows || cc >= a->cols;
        elements.push_back(passed(missing ? Value(Blank{}) : a->at(rr, cc)));
      }
      out.push_back(missing ? Value(CellError::NA) : single_result(ev, ev.apply(*fn, std::move(elements))));
      if (ev.abandoned()) return CellError::Error;
    }
  if (out.size() == 1) return out.front();
  return make_array(rows, cols, std::move(out));
}

// REDUCE(initial, array, lambda(accumulator, value)) and SCAN, which gives every accumulator on the way.
template <bool EveryStep>
Value accumulate(Evaluator& ev, Nodes args) {
  LAMBDA_OR_RETURN(fn, ev, args[2], 2);
  Value accumulator = args[0].kind == NodeKind::Missing ? Value(Blank{}) : ev.eval(args[0]);
  const ArrayPtr values = array_argument(ev, args[1]);
  std::vector<Value> steps;
  for (const auto& v : values->cells) {
    std::vector<LocalName> pair;
    pair.push_back(passed(std::move(accumulator)));
    pair.push_back(passed(v));
    accumulator = ev.apply(*fn, std::move(pair));
    if (ev.abandoned()) return CellError::Error;
    if (EveryStep) steps.push_back(single_result(ev, accumulator));
  }
  if (!EveryStep) return accumulator;
  if (steps.size() == 1) return steps.front();
  return make_array(values->rows, values->cols, std::move(steps));
}

// BYROW and BYCOL: the function of each row (column) as a whole, one value each.
template <bool Rows>
Value by_line(Evaluator& ev, Nodes args) {
  LAMBDA_OR_RETURN(fn, ev, args[1], 1);
  const Value given = ev.eval(args[0]);
  if (is_error(given)) return given;
  // A range is handed over as the reference of each row, an array as the row's values.
  std::optional<Area> area;
  if (is_area(given)) area = ev.used_part(std::get<Area>(given));
  const ArrayPtr values = grid_arg(ev, area ? Value(*area) : given);
  const std::int32_t lines = Rows ? values->rows : values->cols;
  std::vector<Value> out;
  for (std::int32_t i = 0; i < lines; ++i) {
    Value line;
    if (area) {
      line = Rows ? Area{area->sheet, area->top + i, area->left, area->top + i, area->left + values->cols - 1}
                  : Area{area->sheet, area->top, area->left + i, area->top + values->rows - 1, area->left + i};
    } else {
      std::vector<Value> cells;
      for (std::int32_t j = 0; j < (Rows ? values->cols : values->rows); ++j)
        cells.push_back(Rows ? values->at(i, j) : values->at(j, i));
      line = Rows ? make_array(1, values->cols, std::move(cells)) : make_array(values->rows, 1, std::move(cells));
    }
    std::vector<LocalName> one;
    one.push_back(passed(std::move(line)));
    out.push_back(single_result(ev, ev.apply(*fn, std::move(one))));
    if (ev.abandoned()) return CellError::Error;
  }
  if (out.size() == 1) return out.front();
  return Rows ? make_array(lines, 1, std::move(out)) : make_array(1, lines, std::move(out));
}

// MAKEARRAY(rows, columns, lambda(row, column)).
constexpr double max_made_cells = 4'000'000;

Value fn_makearray(Evaluator& ev, Nodes args) {
  LAMBDA_OR_RETURN(fn, ev, args[2], 2);
  double size[2];
  for (size_t i = 0; i < 2; ++i) {
    NUMBER_OR_RETURN(n, ev, ev.eval_scalar(args[i]));
    size[i] = std::trunc(n);
    if (size[i] < 1) return CellError::Value;
  }
  if (size[0] * size[1] > max_made_cells) return CellError::NotImplemented;
  const auto rows = static_cast<std::int32_t>(size[0]), cols = static_cast<std::int32_t>(size[1]);
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(rows) * static_cast<size_t>(cols));
  for (std::int32_t r = 1; r <= rows; ++r)
    for (std::int32_t c = 1; c <= cols; ++c) {
      std::vector<LocalName> at;
      at.push_back(passed(static_cast<double>(r)));
      at.push_back(passed(static_cast<double>(c)));
      out.push_back(single_result(ev, ev.apply(*fn, std::move(at))));
      if (ev.abandoned()) return CellError::Error;
    }
  if (out.size() == 1) return out.front();
  return make_array(rows, cols, std::move(out));
}

}  // namespace

void add_lambda_functions(std::vector<FunctionCode>& t) {
  t.push_back({"LET", fn_let});
  t.push_back({"LAMBDA", fn_lambda});
  t.push_back({"ISOMITTED", fn_isomitted});
  t.push_back({"MAP", fn_map});
  t.push_back({"REDUCE", accumulate<false>});
  t.push_back({"SCAN", accumulate<true>});
  t.push_back({"BYROW", by_line<true>});
  t.push_back({"BYCOL", by_line<false>});
  t.push_back({"MAKEARRAY", fn_makearray});
}

}  // namespace formula
