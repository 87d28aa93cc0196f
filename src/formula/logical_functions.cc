#include "formula/logical_functions.h"

#include "formula/evaluator.h"
#include "formula/function_arguments.h"

namespace formula {

namespace {

using Args = std::span<const Value>;
using Nodes = std::span<const Node>;

// The value of a condition or result argument: ranges become arrays in an array formula, a single value
// by implicit intersection otherwise.
Value operand(Evaluator& ev, const Value& v) {
  if (!is_area(v)) return v;
  const Area& a = std::get<Area>(v);
  if (!a.single_cell() && ev.array_mode()) return ev.area_values(a);
  return ev.scalar(v);
}

Value element(const Value& v, std::int32_t r, std::int32_t c) {
  if (!is_array(v)) return v;
  const Array& a = *std::get<ArrayPtr>(v);
  const std::int32_t rr = a.rows == 1 ? 0 : r, cc = a.cols == 1 ? 0 : c;
  if (rr >= a.rows || cc >= a.cols) return CellError::NA;
  return a.at(rr, cc);
}

Value fn_if(Evaluator& ev, Nodes args) {
  const Value cond = operand(ev, ev.eval(args[0]));
  auto branch = [&](size_t i) -> Value {
    if (i >= args.size()) return i == 1 ? Value(true) : Value(false);
    if (args[i].kind == NodeKind::Missing) return 0.0;
    return ev.eval(args[i]);
  };
  if (is_array(cond)) {
    // Element by element, each branch evaluated once.
    const Array& c = *std::get<ArrayPtr>(cond);
    const Value yes = operand(ev, branch(1)), no = operand(ev, branch(2));
    std::int32_t rows = c.rows, cols = c.cols;
    for (const Value* v : {&yes, &no})
      if (is_array(*v)) {
        rows = std::max(rows, std::get<ArrayPtr>(*v)->rows);
        cols = std::max(cols, std::get<ArrayPtr>(*v)->cols);
      }
    std::vector<Value> out;
    out.reserve(static_cast<size_t>(rows) * static_cast<size_t>(cols));
    for (std::int32_t r = 0; r < rows; ++r)
      for (std::int32_t col = 0; col < cols; ++col) {
        const Value cv = element(cond, r, col);
        auto b = to_bool(cv);
        if (auto* e = std::get_if<CellError>(&b)) out.push_back(*e);
        else
          out.push_back(element(std::get<bool>(b) ? yes : no, r, col));
      }
    return make_array(rows, cols, std::move(out));
  }
  auto b = to_bool(cond);
  if (auto* e = std::get_if<CellError>(&b)) return *e;
  return branch(std::get<bool>(b) ? 1 : 2);
}

Value fn_ifs(Evaluator& ev, Nodes args) {
  if (args.size() % 2 != 0) return CellError::Value;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    auto b = to_bool(ev.eval_scalar(args[i]));
    if (auto* e = std::get_if<CellError>(&b)) return *e;
    if (std::get<bool>(b)) return ev.eval(args[i + 1]);
  }
  return CellError::NA;
}

template <bool OnlyNA>
Value fn_iferror(Evaluator& ev, Nodes args) {
  const Value v = operand(ev, ev.eval(args[0]));
  auto caught = [](const Value& x) { return is_error(x) && (!OnlyNA || std::get<CellError>(x) == CellError::NA); };
  if (is_array(v)) {
    const Array& a = *std::get<ArrayPtr>(v);
    std::optional<Value> fallback;
    std::vector<Value> out;
    out.reserve(a.cells.size());
    for (const auto& x : a.cells) {
      if (!caught(x)) {
        out.push_back(x);
        continue;
      }
      if (!fallback) fallback = ev.eval_scalar(args[1]);
      out.push_back(*fallback);
    }
    return make_array(a.rows, a.cols, std::move(out));
  }
  if (caught(v)) return args[1].kind == NodeKind::Missing ? Value(0.0) : ev.eval(args[1]);
  return v;
}

// AND/OR/XOR: booleans and numbers count; text in ranges is skipped; no value at all is #VALUE!.
template <int Kind>  // 0 and, 1 or, 2 xor
Value logical_fold(Evaluator& ev, Args args) {
  bool any = false;
  bool result = Kind == 0;
  std::optional<CellError> error;
  auto take = [&](const Value& v, bool direct) {
    if (error) return;
    bool b;
    if (is_bool(v)) b = std::get<bool>(v);
    else if (is_number(v))
      b = std::get<double>(v) != 0;
    else if (is_error(v)) {
      error = std::get<CellError>(v);
      return;
    } else if (is_text(v) && direct) {
      auto t = to_bool(v);
      if (auto* e = std::get_if<CellError>(&t)) {
        error = *e;
        return;
      }
      b = std::get<bool>(t);
    } else {
      return;
    }
    any = true;
    if (Kind == 0) result = result && b;
    else if (Kind == 1)
      result = result || b;
    else
      result = result != b;
  };
  for (const auto& a : args) {
    if (is_area(a))
      ev.for_each_cell(std::get<Area>(a), [&](std::int32_t, std::int32_t, const Value& v) { take(v, false); });
    else if (is_array(a))
      for (const auto& v : std::get<ArrayPtr>(a)->cells) take(v, false);
    else if (!is_blank(a))
      take(a, true);
  }
  if (error) return *error;
  if (!any) return CellError::Value;
  return result;
}

Value fn_not(Evaluator& ev, Args args) {
  auto b = bool_arg(ev, args[0]);
  if (auto* e = std::get_if<CellError>(&b)) return *e;
  return !std::get<bool>(b);
}

Value fn_true(Evaluator&, Args) { return true; }
Value fn_false(Evaluator&, Args) { return false; }

// An empty cell as SWITCH's value reads as empty text, so it picks a case of "" (or another empty cell)
// and never one of 0 or FALSE; an empty cell as a case stands for whatever an empty cell equals.
bool switch_matches(const Value& subject, const Value& candidate) {
  if (is_blank(subject)) return is_blank(candidate) || (is_text(candidate) && std::get<std::string>(candidate).empty());
  if (is_blank(candidate)) return compare_values(subject, candidate) == 0;
  return subject.index() == candidate.index() && compare_values(subject, candidate) == 0;
}

Value fn_switch(Evaluator& ev, Nodes args) {
  const Value subject = ev.eval_scalar(args[0]);
  if (is_error(subject)) return subject;
  size_t i = 1;
  for (; i + 1 < args.size(); i += 2) {
    const Value candidate = ev.eval_scalar(args[i]);
    if (is_error(candidate)) return candidate;
    if (switch_matches(subject, candidate)) return ev.eval(args[i + 1]);
  }
  if (i < args.size()) return ev.eval(args[i]);
  return CellError::NA;
}

Value fn_choose(Evaluator& ev, Nodes args) {
  auto choice_index = [&](const Value& v) -> std::variant<size_t, CellError> {
    auto n = to_number(v, ev.date1904());
    if (auto* e = std::get_if<CellError>(&n)) return *e;
    const double index = std::trunc(std::get<double>(n));
    if (index < 1 || index >= static_cast<double>(args.size())) return CellError::Value;
    return static_cast<size_t>(index);
  };
  const Value index_value = operand(ev, ev.eval(args[0]));
  if (!is_array(index_value)) {
    const auto k = choice_index(index_value);
    if (auto* e = std::get_if<CellError>(&k)) return *e;
    return ev.eval(args[std::get<size_t>(k)]);
  }
  // An array of positions picks element by element; each chosen argument is evaluated once.
  const Array& positions = *std::get<ArrayPtr>(index_value);
  std::vector<std::optional<Value>> chosen(args.size());
  std::vector<Value> out;
  out.reserve(positions.cells.size());
  for (std::int32_t r = 0; r < positions.rows; ++r)
    for (std::int32_t c = 0; c < positions.cols; ++c) {
      const auto k = choice_index(positions.at(r, c));
      if (auto* e = std::get_if<CellError>(&k)) {
        out.push_back(*e);
        continue;
      }
      auto& v = chosen[std::get<size_t>(k)];
      if (!v) v = operand(ev, ev.eval(args[std::get<size_t>(k)]));
      out.push_back(element(*v, r, c));
    }
  return make_array(positions.rows, positions.cols, std::move(out));
}

}  // namespace

void add_logical_functions(std::vector<FunctionCode>& t) {
  t.push_back({"IF", fn_if});
  t.push_back({"IFS", fn_ifs});
  t.push_back({"IFERROR", fn_iferror<false>});
  t.push_back({"IFNA", fn_iferror<true>});
  t.push_back({"SWITCH", fn_switch});
  t.push_back({"CHOOSE", fn_choose});
  t.push_back({"AND", logical_fold<0>});
  t.push_back({"OR", logical_fold<1>});
  t.push_back({"XOR", logical_fold<2>});
  t.push_back({"NOT", fn_not});
  t.push_back({"TRUE", fn_true});
  t.push_back({"FALSE", fn_false});
}

}  // namespace formula
