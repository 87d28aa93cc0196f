#include "formula/group_functions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include "formula/evaluator.h"
#include "formula/function_arguments.h"
#include "formula/function_code.h"

namespace formula {

namespace {

using Nodes = std::span<const Node>;

// The summarizing function: a function named by itself (SUM), or a LAMBDA of one parameter.
class Summary {
 public:
  static std::variant<Summary, CellError> of(Evaluator& ev, const Node& node) {
    Summary s;
    if (auto fn = ev.lambda_of(node)) {
      if (fn->parameters() != 1) return CellError::Value;
      s.lambda_ = std::move(fn);
      return s;
    }
    if (node.kind != NodeKind::Name) return CellError::Value;
    std::string upper = node.text;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const FunctionInfo* f = find_function(upper);
    if (!f) return CellError::Name;
    // Functions that take the group's values as one argument and give one value; PERCENTOF takes the
    // group and all the values. Others (element-by-element functions, several functions at once) are
    // not worked out.
    const bool takes_all = f->name == "PERCENTOF";
    if (!f->eager || f->param(0) == 's' || (f->min_args > 1 && !takes_all)) return CellError::NotImplemented;
    s.builtin_ = f;
    s.takes_all_ = takes_all;
    return s;
  }

  Value apply(Evaluator& ev, const ArrayPtr& group, const ArrayPtr& all) const {
    Value v;
    if (lambda_) {
      v = ev.apply(*lambda_, {LocalName{{}, group, nullptr, false}});
    } else {
      std::vector<Value> args{group};
      if (takes_all_) args.push_back(all);
      v = builtin_->eager(ev, args);
    }
    if (is_array(v) && std::get<ArrayPtr>(v)->cells.size() != 1) return CellError::Calc;
    if (is_area(v) && !std::get<Area>(v).single_cell()) return CellError::Calc;
    return ev.scalar(v);
  }

 private:
  std::shared_ptr<const Lambda> lambda_;
  const FunctionInfo* builtin_ = nullptr;
  bool takes_all_ = false;
};

std::variant<std::int64_t, CellError> whole_arg(Evaluator& ev, const Node& node, std::int64_t fallback) {
  if (node.kind == NodeKind::Missing) return fallback;
  const Value v = ev.eval_scalar(node);
  if (is_blank(v)) return fallback;
  auto n = to_number(v, ev.date1904());
  if (auto* e = std::get_if<CellError>(&n)) return *e;
  const double d = std::trunc(std::get<double>(n));
  if (std::fabs(d) > 1e9) return CellError::Value;
  return static_cast<std::int64_t>(d);
}

#define WHOLE_OR_RETURN(var, ev, args, index, fallback)        \
  std::int64_t var = fallback;                                 \
  if (args.size() > index) {                                   \
    auto var##_w = whole_arg(ev, args[index], fallback);       \
    if (auto* e = std::get_if<CellError>(&var##_w)) return *e; \
    var = std::get<std::int64_t>(var##_w);                     \
  }

bool given(Nodes args, size_t index) { return index < args.size() && args[index].kind != NodeKind::Missing; }

// GROUPBY(row_fields, values, function, [field_headers], [total_depth], [sort_order], [filter_array],
// [field_relationship]): one row per distinct key of the row fields, in ascending order of the keys,
// with the function of each values column over the key's rows, and a grand total row labelled
// "Total". Where the layout is not published (generated headers, totals beside several row fields,
// sort keys that leave ties, keys that differ only in letter case) the result is not worked out.
Value fn_groupby(Evaluator& ev, Nodes args) {
  const Value fields_value = ev.eval_array(args[0]), values_value = ev.eval_array(args[1]);
  for (const Value* v : {&fields_value, &values_value})
    if (is_error(*v)) return *v;
  const ArrayPtr fields = grid_arg(ev, fields_value), values = grid_arg(ev, values_value);
  if (fields->rows != values->rows) return CellError::Value;
  auto summary_of = Summary::of(ev, args[2]);
  if (auto* e = std::get_if<CellError>(&summary_of)) return *e;
  const Summary& summary = std::get<Summary>(summary_of);

  // 0 no headers, 1 headers not shown, 2 headers generated, 3 headers shown; left out: headers when the
  // first value is text above a number.
  WHOLE_OR_RETURN(headers, ev, args, 3, -1);
  if (headers == -1) headers = values->rows >= 2 && is_text(values->at(0, 0)) && is_number(values->at(1, 0)) ? 1 : 0;
  if (headers < 0 || headers > 3) return CellError::Value;
  if (headers == 2) return CellError::NotImplemented;
  const bool has_headers = headers == 1 || headers == 3, show_headers = headers == 3;

  WHOLE_OR_RETURN(depth, ev, args, 4, fields->cols > 1 ? 2 : 1);
  if (depth < -2 || depth > 2) return CellError::Value;
  // Subtotals, and what a total row shows beside its label under further row fields, are not published.
  if (depth != 0 && fields->cols > 1) return CellError::NotImplemented;
  WHOLE_OR_RETURN(relationship, ev, args, 7, 0);
  if (relationship < 0 || relationship > 1) return CellError::Value;
  if (relationship == 1 && fields->cols > 1) return CellError::NotImplemented;

  const std::int32_t first = has_headers ? 1 : 0;
  const std::int32_t key_cols = fields->cols, value_cols = values->cols;
  std::vector<std::int32_t> rows;
  ArrayPtr filter;
  if (given(args, 6)) {
    filter = grid_arg(ev, ev.eval_array(args[6]));
    if (filter->cols != 1 || filter->rows != fields->rows - first) return CellError::Value;
  }
  for (std::int32_t r = first; r < fields->rows; ++r) {
    if (filter) {
      auto keep = to_bool(filter->at(r - first, 0));
      if (auto* e = std::get_if<CellError>(&keep)) return *e;
      if (!std::get<bool>(keep)) continue;
    }
    for (std::int32_t c = 0; c < key_cols; ++c)
      if (is_error(fields->at(r, c))) return std::get<CellError>(fields->at(r, c));
    rows.push_back(r);
  }
  if (rows.empty()) return CellError::Calc;

  // Rows in key order (stable), then runs of equal keys are the groups.
  auto compare_keys = [&](std::int32_t a, std::int32_t b) {
    for (std::int32_t c = 0; c < key_cols; ++c)
      if (const int k = compare_values(fields->at(a, c), fields->at(b, c)); k != 0) return k;
    return 0;
  };
  std::stable_sort(rows.begin(), rows.end(), [&](std::int32_t a, std::int32_t b) { return compare_keys(a, b) < 0; });
  std::vector<std::vector<std::int32_t>> groups;
  for (const std::int32_t r : rows) {
    if (groups.empty() || compare_keys(groups.back().front(), r) != 0) {
      groups.push_back({r});
      continue;
    }
    for (std::int32_t c = 0; c < key_cols; ++c)
      if (fields->at(r, c) != fields->at(groups.back().front(), c)) return CellError::NotImplemented;
    groups.back().push_back(r);
  }

  const std::int32_t width = key_cols + value_cols;
  auto column_values = [&](std::int32_t col, const std::vector<std::int32_t>& of) {
    std::vector<Value> cells;
    for (const std::int32_t r : of) cells.push_back(values->at(r, col));
    const auto n = static_cast<std::int32_t>(cells.size());
    return make_array(n, 1, std::move(cells));
  };
  std::vector<ArrayPtr> all_values;
  for (std::int32_t c = 0; c < value_cols; ++c) all_values.push_back(column_values(c, rows));
  std::vector<std::vector<Value>> body;
  for (const auto& g : groups) {
    std::vector<Value> line;
    for (std::int32_t c = 0; c < key_cols; ++c) line.push_back(fields->at(g.front(), c));
    for (std::int32_t c = 0; c < value_cols; ++c) line.push_back(summary.apply(ev, column_values(c, g), all_values[c]));
    if (ev.abandoned()) return CellError::Error;
    body.push_back(std::move(line));
  }

  // An explicit order: column numbers of the result, negative for descending; keys that leave two rows
  // tied are not worked out (the tie's order is not published).
  if (given(args, 5)) {
    const ArrayPtr order = grid_arg(ev, ev.eval_array(args[5]));
    std::vector<std::int64_t> keys;
    for (const auto& v : order->cells) {
      auto n = to_number(v, ev.date1904());
      if (auto* e = std::get_if<CellError>(&n)) return *e;
      const auto k = static_cast<std::int64_t>(std::trunc(std::get<double>(n)));
      if (k == 0 || std::abs(k) > width) return CellError::Value;
      keys.push_back(k);
    }
    auto compare_lines = [&](const std::vector<Value>& a, const std::vector<Value>& b) {
      for (const auto k : keys) {
        const auto col = static_cast<size_t>(std::abs(k) - 1);
        if (const int c = compare_values(a[col], b[col]); c != 0) return k > 0 ? c : -c;
      }
      return 0;
    };
    std::stable_sort(body.begin(), body.end(), [&](const auto& a, const auto& b) { return compare_lines(a, b) < 0; });
    for (size_t i = 1; i < body.size(); ++i)
      if (compare_lines(body[i - 1], body[i]) == 0) return CellError::NotImplemented;
  }

  std::vector<Value> cells;
  if (show_headers) {
    for (std::int32_t c = 0; c < key_cols; ++c) cells.push_back(fields->at(0, c));
    for (std::int32_t c = 0; c < value_cols; ++c) cells.push_back(values->at(0, c));
  }
  std::vector<Value> total;
  if (depth != 0) {
    total.push_back(std::string("Total"));
    for (std::int32_t c = 0; c < value_cols; ++c) total.push_back(summary.apply(ev, all_values[c], all_values[c]));
  }
  if (depth < 0) cells.insert(cells.end(), total.begin(), total.end());
  for (const auto& line : body) cells.insert(cells.end(), line.begin(), line.end());
  if (depth > 0) cells.insert(cells.end(), total.begin(), total.end());
  const auto height = static_cast<std::int32_t>(cells.size() / static_cast<size_t>(width));
  return make_array(height, width, std::move(cells));
}

}  // namespace

void add_group_functions(std::vector<FunctionCode>& t) { t.push_back({"GROUPBY", fn_groupby}); }

}  // namespace formula
