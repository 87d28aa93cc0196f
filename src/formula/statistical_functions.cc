#include "formula/statistical_functions.h"

#include <algorithm>
#include <cmath>

#include "formula/evaluator.h"

namespace formula {

namespace {

using Args = std::span<const Value>;

Value fn_count(Evaluator& ev, Args args) {
  double count = 0;
  for (const auto& a : args) {
    if (is_area(a)) {
      ev.for_each_cell(std::get<Area>(a), [&](std::int32_t, std::int32_t, const Value& v) { count += is_number(v); });
    } else if (is_array(a)) {
      for (const auto& v : std::get<ArrayPtr>(a)->cells) count += is_number(v);
    } else if (is_number(a) || is_bool(a) || (is_text(a) && parse_number_text(std::get<std::string>(a)))) {
      ++count;
    }
  }
  return count;
}

Value fn_counta(Evaluator& ev, Args args) {
  double count = 0;
  for (const auto& a : args) {
    if (is_area(a)) {
      ev.for_each_cell(std::get<Area>(a), [&](std::int32_t, std::int32_t, const Value&) { ++count; });
    } else if (is_array(a)) {
      for (const auto& v : std::get<ArrayPtr>(a)->cells) count += !is_blank(v);
    } else {
      ++count;
    }
  }
  return count;
}

Value fn_countblank(Evaluator& ev, Args args) {
  if (!is_area(args[0])) return ErrorKind::Value;
  const Area& area = std::get<Area>(args[0]);
  double filled = 0;
  // Text "" from a formula looks empty and counts as blank.
  ev.for_each_cell(area, [&](std::int32_t, std::int32_t, const Value& v) {
    filled += !(is_text(v) && std::get<std::string>(v).empty());
  });
  return static_cast<double>(area.rows()) * area.cols() - filled;
}

// COUNTIF/COUNTIFS: blank positions beyond the used part of the sheet count when every criterion
// matches an empty cell.
Value count_matches(Evaluator& ev, const std::vector<Condition>& conditions) {
  double count = 0;
  const Area& shape = conditions.front().area;
  for_each_match(ev, shape, conditions, [&](std::int32_t, std::int32_t) { ++count; });
  bool all_blank = true;
  for (const auto& c : conditions) all_blank = all_blank && c.criterion.matches(Blank{});
  if (all_blank) {
    std::int32_t rows = 0, cols = 0;
    for (const auto& c : conditions) {
      const Area used = ev.used_part(c.area);
      rows = std::max(rows, used.bottom - c.area.top + 1);
      cols = std::max(cols, used.right - c.area.left + 1);
    }
    rows = std::min(rows, shape.rows());
    cols = std::min(cols, shape.cols());
    count += static_cast<double>(shape.rows()) * shape.cols() - static_cast<double>(rows) * cols;
  }
  return count;
}

Value fn_countif(Evaluator& ev, Args args) {
  if (!is_area(args[0])) return ErrorKind::Value;
  std::vector<Condition> conditions{Condition{std::get<Area>(args[0]), Criterion(ev.scalar(args[1]), ev.date1904())}};
  return count_matches(ev, conditions);
}

Value fn_countifs(Evaluator& ev, Args args) {
  auto conditions = read_conditions(ev, args, 0, nullptr);
  if (auto* e = std::get_if<ErrorKind>(&conditions)) return *e;
  return count_matches(ev, std::get<std::vector<Condition>>(conditions));
}

template <int Kind>  // 0 average, 1 max, 2 min
Value conditional_aggregate(const std::variant<std::vector<double>, ErrorKind>& numbers) {
  if (auto* e = std::get_if<ErrorKind>(&numbers)) return *e;
  const auto& v = std::get<std::vector<double>>(numbers);
  if (Kind == 0) {
    if (v.empty()) return ErrorKind::Div0;
    double total = 0;
    for (double d : v) total += d;
    return total / static_cast<double>(v.size());
  }
  if (v.empty()) return 0.0;
  return Kind == 1 ? *std::max_element(v.begin(), v.end()) : *std::min_element(v.begin(), v.end());
}

Value fn_averageif(Evaluator& ev, Args args) { return conditional_aggregate<0>(single_condition_numbers(ev, args)); }

template <int Kind>
Value ifs_aggregate(Evaluator& ev, Args args) {
  return conditional_aggregate<Kind>(multiple_condition_numbers(ev, args));
}

std::variant<std::vector<double>, ErrorKind> numbers_of(Evaluator& ev, Args args) {
  std::vector<double> nums;
  if (auto e = collect_numbers(ev, args, nums)) return *e;
  return nums;
}

// The "A" forms: text in ranges counts as 0 and booleans as 1/0.
std::variant<std::vector<double>, ErrorKind> numbers_of_a(Evaluator& ev, Args args) {
  std::vector<double> nums;
  std::optional<ErrorKind> error;
  auto take = [&](const Value& v) {
    if (is_number(v)) nums.push_back(std::get<double>(v));
    else if (is_bool(v)) nums.push_back(std::get<bool>(v) ? 1 : 0);
    else if (is_text(v)) nums.push_back(0);
    else if (is_error(v) && !error) error = std::get<ErrorKind>(v);
  };
  for (const auto& a : args) {
    if (is_area(a)) ev.for_each_cell(std::get<Area>(a), [&](std::int32_t, std::int32_t, const Value& v) { take(v); });
    else if (is_array(a)) for (const auto& v : std::get<ArrayPtr>(a)->cells) take(v);
    else if (is_text(a)) {
      auto n = to_number(a, ev.date1904());
      if (auto* e = std::get_if<ErrorKind>(&n)) return *e;
      nums.push_back(std::get<double>(n));
    } else if (!is_blank(a)) take(a);
  }
  if (error) return *error;
  return nums;
}

#define NUMBERS_OR_RETURN(var, expr)                          \
  auto var##_r = expr;                                        \
  if (auto* e = std::get_if<ErrorKind>(&var##_r)) return *e; \
  auto& var = std::get<std::vector<double>>(var##_r);

Value average_of(const std::vector<double>& v) {
  if (v.empty()) return ErrorKind::Div0;
  double total = 0;
  for (double d : v) total += d;
  return total / static_cast<double>(v.size());
}

Value fn_average(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args));
  return average_of(v);
}
Value fn_averagea(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of_a(ev, args));
  return average_of(v);
}
Value fn_max(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args));
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}
Value fn_min(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args));
  return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}
Value fn_maxa(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of_a(ev, args));
  return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}
Value fn_mina(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of_a(ev, args));
  return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

Value fn_median(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args));
  if (v.empty()) return ErrorKind::Num;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Value fn_mode(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args));
  // The most frequent value; among equally frequent ones, the first to appear.
  double best = 0;
  size_t best_count = 1;
  for (size_t i = 0; i < v.size(); ++i) {
    const size_t c = static_cast<size_t>(std::count(v.begin(), v.end(), v[i]));
    if (c > best_count) best = v[i], best_count = c;
  }
  if (best_count < 2) return ErrorKind::NA;
  return best;
}

template <bool Large>
Value kth(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args.subspan(0, 1)));
  NUMBER_OR_RETURN(k0, ev, args[1]);
  const double k = std::ceil(k0);
  if (v.empty() || k < 1 || k > static_cast<double>(v.size())) return ErrorKind::Num;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(k) - 1;
  return Large ? v[v.size() - 1 - i] : v[i];
}

template <bool Average>
Value fn_rank(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  if (!is_area(args[1]) && !is_array(args[1])) return ErrorKind::Value;
  NUMBERS_OR_RETURN(v, numbers_of(ev, args.subspan(1, 1)));
  bool ascending = false;
  if (args.size() > 2) {
    NUMBER_OR_RETURN(order, ev, args[2]);
    ascending = order != 0;
  }
  double better = 0, equal = 0;
  for (double d : v) {
    if (d == x) ++equal;
    else if (ascending ? d < x : d > x) ++better;
  }
  if (equal == 0) return ErrorKind::NA;
  return Average ? better + (equal + 1) / 2 : better + 1;
}

template <bool Sample, bool StdDev, bool AForm>
Value variance(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, AForm ? numbers_of_a(ev, args) : numbers_of(ev, args));
  const size_t n = v.size();
  if (n < (Sample ? 2u : 1u)) return ErrorKind::Div0;
  double mean = 0;
  for (double d : v) mean += d;
  mean /= static_cast<double>(n);
  double ss = 0;
  for (double d : v) ss += (d - mean) * (d - mean);
  const double var = ss / static_cast<double>(Sample ? n - 1 : n);
  return StdDev ? std::sqrt(var) : var;
}

// PERCENTILE.INC / QUARTILE.INC interpolation.
Value percentile_of(std::vector<double>& v, double p) {
  if (v.empty() || p < 0 || p > 1) return ErrorKind::Num;
  std::sort(v.begin(), v.end());
  const double pos = p * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(std::floor(pos));
  const double frac = pos - static_cast<double>(lo);
  if (lo + 1 >= v.size()) return v.back();
  return v[lo] + frac * (v[lo + 1] - v[lo]);
}

Value fn_percentile(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args.subspan(0, 1)));
  NUMBER_OR_RETURN(p, ev, args[1]);
  return percentile_of(v, p);
}

Value fn_quartile(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args.subspan(0, 1)));
  NUMBER_OR_RETURN(q, ev, args[1]);
  const double quart = std::trunc(q);
  if (quart < 0 || quart > 4) return ErrorKind::Num;
  return percentile_of(v, quart / 4);
}

Value fn_geomean(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args));
  if (v.empty()) return ErrorKind::Num;
  double log_sum = 0;
  for (double d : v) {
    if (d <= 0) return ErrorKind::Num;
    log_sum += std::log(d);
  }
  return std::exp(log_sum / static_cast<double>(v.size()));
}

}  // namespace

void add_statistical_functions(std::vector<FunctionInfo>& t) {
  t.push_back(eager_function("COUNT", 1, 255, fn_count));
  t.push_back(eager_function("COUNTA", 1, 255, fn_counta));
  t.push_back(eager_function("COUNTBLANK", 1, 1, fn_countblank));
  t.push_back(with_params(eager_function("COUNTIF", 2, 2, fn_countif), "vs"));
  t.push_back(with_params(eager_function("COUNTIFS", 2, 254, fn_countifs), "*vs"));
  t.push_back(eager_function("AVERAGE", 1, 255, fn_average));
  t.push_back(eager_function("AVERAGEA", 1, 255, fn_averagea));
  t.push_back(with_params(eager_function("AVERAGEIF", 2, 3, fn_averageif), "vsv"));
  t.push_back(with_params(eager_function("AVERAGEIFS", 3, 255, ifs_aggregate<0>), "v*vs"));
  t.push_back(with_params(eager_function("MAXIFS", 3, 255, ifs_aggregate<1>), "v*vs"));
  t.push_back(with_params(eager_function("MINIFS", 3, 255, ifs_aggregate<2>), "v*vs"));
  t.push_back(eager_function("MAX", 1, 255, fn_max));
  t.push_back(eager_function("MIN", 1, 255, fn_min));
  t.push_back(eager_function("MAXA", 1, 255, fn_maxa));
  t.push_back(eager_function("MINA", 1, 255, fn_mina));
  t.push_back(eager_function("MEDIAN", 1, 255, fn_median));
  t.push_back(eager_function("MODE", 1, 255, fn_mode));
  t.push_back(eager_function("MODE.SNGL", 1, 255, fn_mode));
  t.push_back(with_params(eager_function("LARGE", 2, 2, kth<true>), "as"));
  t.push_back(with_params(eager_function("SMALL", 2, 2, kth<false>), "as"));
  t.push_back(with_params(eager_function("RANK", 2, 3, fn_rank<false>), "svs"));
  t.push_back(with_params(eager_function("RANK.EQ", 2, 3, fn_rank<false>), "svs"));
  t.push_back(with_params(eager_function("RANK.AVG", 2, 3, fn_rank<true>), "svs"));
  t.push_back(eager_function("STDEV", 1, 255, variance<true, true, false>));
  t.push_back(eager_function("STDEV.S", 1, 255, variance<true, true, false>));
  t.push_back(eager_function("STDEVP", 1, 255, variance<false, true, false>));
  t.push_back(eager_function("STDEV.P", 1, 255, variance<false, true, false>));
  t.push_back(eager_function("STDEVA", 1, 255, variance<true, true, true>));
  t.push_back(eager_function("VAR", 1, 255, variance<true, false, false>));
  t.push_back(eager_function("VAR.S", 1, 255, variance<true, false, false>));
  t.push_back(eager_function("VARP", 1, 255, variance<false, false, false>));
  t.push_back(eager_function("VAR.P", 1, 255, variance<false, false, false>));
  t.push_back(with_params(eager_function("PERCENTILE", 2, 2, fn_percentile), "as"));
  t.push_back(with_params(eager_function("PERCENTILE.INC", 2, 2, fn_percentile), "as"));
  t.push_back(with_params(eager_function("QUARTILE", 2, 2, fn_quartile), "as"));
  t.push_back(with_params(eager_function("QUARTILE.INC", 2, 2, fn_quartile), "as"));
  t.push_back(eager_function("GEOMEAN", 1, 255, fn_geomean));
}

}  // namespace formula
