#include "formula/statistical_functions.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "formula/criteria.h"
#include "formula/evaluator.h"
#include "formula/function_arguments.h"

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
  if (!is_area(args[0])) return CellError::Value;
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
  if (!is_area(args[0])) return CellError::Value;
  std::vector<Condition> conditions{Condition{std::get<Area>(args[0]), Criterion(ev.scalar(args[1]), ev.date1904())}};
  return count_matches(ev, conditions);
}

Value fn_countifs(Evaluator& ev, Args args) {
  auto conditions = read_conditions(ev, args, 0, nullptr);
  if (auto* e = std::get_if<CellError>(&conditions)) return *e;
  return count_matches(ev, std::get<std::vector<Condition>>(conditions));
}

template <int Kind>  // 0 average, 1 max, 2 min
Value conditional_aggregate(const std::variant<std::vector<double>, CellError>& numbers) {
  if (auto* e = std::get_if<CellError>(&numbers)) return *e;
  const auto& v = std::get<std::vector<double>>(numbers);
  if (Kind == 0) {
    if (v.empty()) return CellError::Div0;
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

std::variant<std::vector<double>, CellError> numbers_of(Evaluator& ev, Args args) {
  std::vector<double> nums;
  if (auto e = collect_numbers(ev, args, nums)) return *e;
  return nums;
}

// The "A" forms: text in ranges counts as 0 and booleans as 1/0.
std::variant<std::vector<double>, CellError> numbers_of_a(Evaluator& ev, Args args) {
  std::vector<double> nums;
  std::optional<CellError> error;
  auto take = [&](const Value& v) {
    if (is_number(v)) nums.push_back(std::get<double>(v));
    else if (is_bool(v))
      nums.push_back(std::get<bool>(v) ? 1 : 0);
    else if (is_text(v))
      nums.push_back(0);
    else if (is_error(v) && !error)
      error = std::get<CellError>(v);
  };
  for (const auto& a : args) {
    if (is_area(a)) ev.for_each_cell(std::get<Area>(a), [&](std::int32_t, std::int32_t, const Value& v) { take(v); });
    else if (is_array(a))
      for (const auto& v : std::get<ArrayPtr>(a)->cells) take(v);
    else if (is_text(a)) {
      auto n = to_number(a, ev.date1904());
      if (auto* e = std::get_if<CellError>(&n)) return *e;
      nums.push_back(std::get<double>(n));
    } else if (!is_blank(a))
      take(a);
  }
  if (error) return *error;
  return nums;
}

#define NUMBERS_OR_RETURN(var, expr)                         \
  auto var##_r = expr;                                       \
  if (auto* e = std::get_if<CellError>(&var##_r)) return *e; \
  auto& var = std::get<std::vector<double>>(var##_r);

Value average_of(const std::vector<double>& v) {
  if (v.empty()) return CellError::Div0;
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
  if (v.empty()) return CellError::Num;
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
  if (best_count < 2) return CellError::NA;
  return best;
}

template <bool Large>
Value kth(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args.subspan(0, 1)));
  NUMBER_OR_RETURN(k0, ev, args[1]);
  // Places count from 1: a fraction below the first is refused as 0 is, not rounded up to it.
  const double k = std::ceil(k0);
  if (v.empty() || k0 < 1 || k > static_cast<double>(v.size())) return CellError::Num;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(k) - 1;
  return Large ? v[v.size() - 1 - i] : v[i];
}

template <bool Average>
Value fn_rank(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  if (!is_area(args[1]) && !is_array(args[1])) return CellError::Value;
  NUMBERS_OR_RETURN(v, numbers_of(ev, args.subspan(1, 1)));
  bool ascending = false;
  if (args.size() > 2) {
    NUMBER_OR_RETURN(order, ev, args[2]);
    ascending = order != 0;
  }
  double better = 0, equal = 0;
  for (double d : v) {
    if (d == x) ++equal;
    else if (ascending ? d < x : d > x)
      ++better;
  }
  if (equal == 0) return CellError::NA;
  return Average ? better + (equal + 1) / 2 : better + 1;
}

template <bool Sample, bool StdDev, bool AForm>
Value variance(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, AForm ? numbers_of_a(ev, args) : numbers_of(ev, args));
  return variance_of(v, Sample, StdDev);
}

// PERCENTILE.INC / QUARTILE.INC interpolation.
// The value at a fractional position of the sorted numbers, between its two neighbours.
double interpolated(std::vector<double>& v, double pos) {
  std::sort(v.begin(), v.end());
  const size_t lo = static_cast<size_t>(std::floor(pos));
  const double frac = pos - static_cast<double>(lo);
  if (lo + 1 >= v.size()) return v.back();
  return v[lo] + frac * (v[lo + 1] - v[lo]);
}

Value percentile_of(std::vector<double>& v, double p) {
  if (v.empty() || p < 0 || p > 1) return CellError::Num;
  return interpolated(v, p * static_cast<double>(v.size() - 1));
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
  if (quart < 0 || quart > 4) return CellError::Num;
  return percentile_of(v, quart / 4);
}

Value fn_geomean(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args));
  if (v.empty()) return CellError::Num;
  double log_sum = 0;
  for (double d : v) {
    if (d <= 0) return CellError::Num;
    log_sum += std::log(d);
  }
  return std::exp(log_sum / static_cast<double>(v.size()));
}

// PERCENTILE.EXC: ranks run from 1/(n+1) to n/(n+1); outside them there is no value.
Value percentile_exc_of(std::vector<double>& v, double p) {
  const double n = static_cast<double>(v.size());
  if (v.empty() || p <= 0 || p >= 1) return CellError::Num;
  const double pos = p * (n + 1) - 1;
  if (pos < 0 || pos > n - 1) return CellError::Num;
  return interpolated(v, pos);
}

Value fn_percentile_exc(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args.subspan(0, 1)));
  NUMBER_OR_RETURN(p, ev, args[1]);
  return percentile_exc_of(v, p);
}

Value fn_quartile_exc(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args.subspan(0, 1)));
  NUMBER_OR_RETURN(q, ev, args[1]);
  const double quart = std::trunc(q);
  if (quart < 1 || quart > 3) return CellError::Num;
  return percentile_exc_of(v, quart / 4);
}

// PERCENTRANK: the rank of x among the data as a fraction, interpolated between neighbours and cut
// (not rounded) to the given significant digits.
template <bool Exclusive>
Value fn_percentrank(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args.subspan(0, 1)));
  NUMBER_OR_RETURN(x, ev, args[1]);
  double digits = 3;
  if (args.size() > 2 && !is_blank(args[2])) {
    NUMBER_OR_RETURN(d, ev, args[2]);
    digits = std::trunc(d);
  }
  if (v.empty() || digits < 1) return CellError::Num;
  std::sort(v.begin(), v.end());
  if (x < v.front() || x > v.back()) return CellError::NA;
  const double n = static_cast<double>(v.size());
  auto rank_at = [&](double below) { return Exclusive ? (below + 1) / (n + 1) : below / (n - 1); };
  double rank;
  if (!Exclusive && v.size() == 1) {
    rank = 1;
  } else {
    const auto lower = std::lower_bound(v.begin(), v.end(), x);
    const double below = static_cast<double>(lower - v.begin());
    if (*lower == x) {
      rank = rank_at(below);
    } else {
      const double a = *(lower - 1), b = *lower;
      rank = rank_at(below - 1) + (x - a) / (b - a) * (rank_at(below) - rank_at(below - 1));
    }
  }
  const double scale = std::pow(10.0, digits);
  return std::floor(rank * scale + 1e-9) / scale;
}

Value fn_devsq(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args));
  if (v.empty()) return CellError::Num;
  double mean = 0;
  for (double d : v) mean += d;
  mean /= static_cast<double>(v.size());
  double ss = 0;
  for (double d : v) ss += (d - mean) * (d - mean);
  return ss;
}

Value fn_avedev(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args));
  if (v.empty()) return CellError::Num;
  double mean = 0;
  for (double d : v) mean += d;
  mean /= static_cast<double>(v.size());
  double total = 0;
  for (double d : v) total += std::fabs(d - mean);
  return total / static_cast<double>(v.size());
}

// Sample skewness (or the population's with `Population`) and sample excess kurtosis.
template <int Kind>  // 0 skew, 1 skew of the population, 2 kurtosis
Value moment_statistic(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args));
  const double n = static_cast<double>(v.size());
  if (n < (Kind == 2 ? 4 : (Kind == 0 ? 3 : 1))) return CellError::Div0;
  double mean = 0;
  for (double d : v) mean += d;
  mean /= n;
  double ss = 0;
  for (double d : v) ss += (d - mean) * (d - mean);
  const double sd = std::sqrt(ss / (Kind == 1 ? n : n - 1));
  if (sd == 0) return CellError::Div0;
  double sum3 = 0, sum4 = 0;
  for (double d : v) {
    const double z = (d - mean) / sd;
    sum3 += z * z * z;
    sum4 += z * z * z * z;
  }
  if (Kind == 0) return n / ((n - 1) * (n - 2)) * sum3;
  if (Kind == 1) return sum3 / n;
  return n * (n + 1) / ((n - 1) * (n - 2) * (n - 3)) * sum4 - 3 * (n - 1) * (n - 1) / ((n - 2) * (n - 3));
}

Value fn_harmean(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args));
  if (v.empty()) return CellError::Num;
  double total = 0;
  for (double d : v) {
    if (d <= 0) return CellError::Num;
    total += 1 / d;
  }
  return static_cast<double>(v.size()) / total;
}

Value fn_trimmean(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args.subspan(0, 1)));
  NUMBER_OR_RETURN(p, ev, args[1]);
  if (v.empty() || p < 0 || p >= 1) return CellError::Num;
  // Trims the same count from each end: the fraction's share rounded down to an even number.
  const size_t cut = static_cast<size_t>(std::floor(p * static_cast<double>(v.size()) / 2));
  std::sort(v.begin(), v.end());
  double total = 0;
  for (size_t i = cut; i < v.size() - cut; ++i) total += v[i];
  return total / static_cast<double>(v.size() - 2 * cut);
}

// The pairs of numbers at the same positions of two equally sized ranges or arrays; a position where
// either holds something else is left out.
std::variant<std::pair<std::vector<double>, std::vector<double>>, CellError> pairs_of(Evaluator& ev, const Value& a,
                                                                                      const Value& b) {
  if (is_error(a)) return std::get<CellError>(a);
  if (is_error(b)) return std::get<CellError>(b);
  const ArrayPtr x = grid_arg(ev, a), y = grid_arg(ev, b);
  if (x->cells.size() != y->cells.size()) return CellError::NA;
  std::vector<double> xs, ys;
  for (size_t i = 0; i < x->cells.size(); ++i) {
    const Value& p = x->cells[i];
    const Value& q = y->cells[i];
    if (is_error(p)) return std::get<CellError>(p);
    if (is_error(q)) return std::get<CellError>(q);
    if (!is_number(p) || !is_number(q)) continue;
    xs.push_back(std::get<double>(p));
    ys.push_back(std::get<double>(q));
  }
  return std::make_pair(std::move(xs), std::move(ys));
}

struct PairSums {
  double n = 0, mean_x = 0, mean_y = 0, sxx = 0, syy = 0, sxy = 0;
};

PairSums pair_sums(const std::vector<double>& xs, const std::vector<double>& ys) {
  PairSums s;
  s.n = static_cast<double>(xs.size());
  if (xs.empty()) return s;
  for (size_t i = 0; i < xs.size(); ++i) s.mean_x += xs[i], s.mean_y += ys[i];
  s.mean_x /= s.n;
  s.mean_y /= s.n;
  for (size_t i = 0; i < xs.size(); ++i) {
    const double dx = xs[i] - s.mean_x, dy = ys[i] - s.mean_y;
    s.sxx += dx * dx;
    s.syy += dy * dy;
    s.sxy += dx * dy;
  }
  return s;
}

// CORREL, PEARSON, RSQ, SLOPE, INTERCEPT, STEYX, COVAR and COVARIANCE.S: known y first where the
// function takes (known_y, known_x).
template <int Kind>  // 0 correl, 1 rsq, 2 slope, 3 intercept, 4 steyx, 5 covariance of the population, 6 of a sample
Value pair_statistic(Evaluator& ev, Args args) {
  const bool y_first = Kind >= 1 && Kind <= 4;
  auto pairs = y_first ? pairs_of(ev, args[1], args[0]) : pairs_of(ev, args[0], args[1]);
  if (auto* e = std::get_if<CellError>(&pairs)) return *e;
  const auto& [xs, ys] = std::get<0>(pairs);
  const PairSums s = pair_sums(xs, ys);
  switch (Kind) {
    case 0:
    case 1: {
      if (s.n < 1 || s.sxx == 0 || s.syy == 0) return CellError::Div0;
      const double r = s.sxy / std::sqrt(s.sxx * s.syy);
      return Kind == 0 ? r : r * r;
    }
    case 2:
      if (s.n < 1 || s.sxx == 0) return CellError::Div0;
      return s.sxy / s.sxx;
    case 3:
      if (s.n < 1 || s.sxx == 0) return CellError::Div0;
      return s.mean_y - s.sxy / s.sxx * s.mean_x;
    case 4:
      if (s.n < 3 || s.sxx == 0) return CellError::Div0;
      return std::sqrt(std::max(0.0, (s.syy - s.sxy * s.sxy / s.sxx) / (s.n - 2)));
    case 5:
      if (s.n < 1) return CellError::Div0;
      return s.sxy / s.n;
    default:
      if (s.n < 2) return CellError::Div0;
      return s.sxy / (s.n - 1);
  }
}

Value fn_forecast(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  auto pairs = pairs_of(ev, args[2], args[1]);
  if (auto* e = std::get_if<CellError>(&pairs)) return *e;
  const auto& [xs, ys] = std::get<0>(pairs);
  const PairSums s = pair_sums(xs, ys);
  if (s.n < 1 || s.sxx == 0) return CellError::Div0;
  const double slope = s.sxy / s.sxx;
  return s.mean_y + slope * (x - s.mean_x);
}

// FREQUENCY: how many data fall at or below each bin and above the one before; one more count for
// what lies above the last bin. A column of counts in the order the bins were given.
Value fn_frequency(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(data, numbers_of(ev, args.subspan(0, 1)));
  NUMBERS_OR_RETURN(bins, numbers_of(ev, args.subspan(1, 1)));
  std::vector<size_t> order(bins.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bins[a] < bins[b]; });
  std::vector<double> sorted_bins;
  for (size_t i : order) sorted_bins.push_back(bins[i]);
  std::vector<double> counts(bins.size() + 1, 0);
  for (double d : data) {
    const size_t slot =
        static_cast<size_t>(std::lower_bound(sorted_bins.begin(), sorted_bins.end(), d) - sorted_bins.begin());
    counts[slot == bins.size() ? bins.size() : order[slot]] += 1;
  }
  std::vector<Value> out(counts.begin(), counts.end());
  const auto rows = static_cast<std::int32_t>(out.size());
  return make_array(rows, 1, std::move(out));
}

// MODE.MULT: every most frequent value, in the order of first appearance, as a column.
Value fn_mode_mult(Evaluator& ev, Args args) {
  NUMBERS_OR_RETURN(v, numbers_of(ev, args));
  std::map<double, size_t> counts;
  size_t best = 0;
  for (double d : v) best = std::max(best, ++counts[d]);
  if (best < 2) return CellError::NA;
  std::vector<double> modes;
  for (double d : v) {
    auto it = counts.find(d);
    if (it != counts.end() && it->second == best) {
      modes.push_back(d);
      counts.erase(it);
    }
  }
  std::vector<Value> out(modes.begin(), modes.end());
  const auto rows = static_cast<std::int32_t>(out.size());
  return make_array(rows, 1, std::move(out));
}

// PROB: the chance that a value of a discrete distribution, given as values and their chances, lies
// between the limits (or equals the lower one). The chances must each lie in [0, 1] and add up to 1.
Value fn_prob(Evaluator& ev, Args args) {
  for (size_t i = 0; i < 2; ++i)
    if (is_error(args[i])) return args[i];
  const ArrayPtr values = grid_arg(ev, args[0]);
  const ArrayPtr chances = grid_arg(ev, args[1]);
  if (values->cells.size() != chances->cells.size()) return CellError::NA;
  NUMBER_OR_RETURN(lower, ev, args[2]);
  double upper = lower;
  if (args.size() > 3 && !is_blank(args[3])) {
    NUMBER_OR_RETURN(u, ev, args[3]);
    upper = u;
  }
  if (lower > upper) std::swap(lower, upper);
  double total = 0, within = 0;
  for (size_t i = 0; i < values->cells.size(); ++i) {
    const Value& x = values->cells[i];
    const Value& p = chances->cells[i];
    if (is_error(x)) return x;
    if (is_error(p)) return p;
    if (!is_number(x) || !is_number(p)) return CellError::Value;
    const double chance = std::get<double>(p);
    if (chance < 0 || chance > 1) return CellError::Num;
    total += chance;
    const double v = std::get<double>(x);
    if (v >= lower && v <= upper) within += chance;
  }
  if (std::fabs(total - 1) > 1e-7) return CellError::Num;
  return within;
}

}  // namespace

void add_statistical_functions(std::vector<FunctionCode>& t) {
  t.push_back({"COUNT", fn_count});
  t.push_back({"COUNTA", fn_counta});
  t.push_back({"COUNTBLANK", fn_countblank});
  t.push_back({"COUNTIF", fn_countif});
  t.push_back({"COUNTIFS", fn_countifs});
  t.push_back({"AVERAGE", fn_average});
  t.push_back({"AVERAGEA", fn_averagea});
  t.push_back({"AVERAGEIF", fn_averageif});
  t.push_back({"AVERAGEIFS", ifs_aggregate<0>});
  t.push_back({"MAXIFS", ifs_aggregate<1>});
  t.push_back({"MINIFS", ifs_aggregate<2>});
  t.push_back({"MAX", fn_max});
  t.push_back({"MIN", fn_min});
  t.push_back({"MAXA", fn_maxa});
  t.push_back({"MINA", fn_mina});
  t.push_back({"MEDIAN", fn_median});
  t.push_back({"MODE", fn_mode});
  t.push_back({"MODE.SNGL", fn_mode});
  t.push_back({"LARGE", kth<true>});
  t.push_back({"SMALL", kth<false>});
  t.push_back({"RANK", fn_rank<false>});
  t.push_back({"RANK.EQ", fn_rank<false>});
  t.push_back({"RANK.AVG", fn_rank<true>});
  t.push_back({"STDEV", variance<true, true, false>});
  t.push_back({"STDEV.S", variance<true, true, false>});
  t.push_back({"STDEVP", variance<false, true, false>});
  t.push_back({"STDEV.P", variance<false, true, false>});
  t.push_back({"STDEVA", variance<true, true, true>});
  t.push_back({"STDEVPA", variance<false, true, true>});
  t.push_back({"VARA", variance<true, false, true>});
  t.push_back({"VARPA", variance<false, false, true>});
  t.push_back({"VAR", variance<true, false, false>});
  t.push_back({"VAR.S", variance<true, false, false>});
  t.push_back({"VARP", variance<false, false, false>});
  t.push_back({"VAR.P", variance<false, false, false>});
  t.push_back({"PERCENTILE", fn_percentile});
  t.push_back({"PERCENTILE.INC", fn_percentile});
  t.push_back({"QUARTILE", fn_quartile});
  t.push_back({"QUARTILE.INC", fn_quartile});
  t.push_back({"GEOMEAN", fn_geomean});
  t.push_back({"PERCENTILE.EXC", fn_percentile_exc});
  t.push_back({"QUARTILE.EXC", fn_quartile_exc});
  t.push_back({"PERCENTRANK", fn_percentrank<false>});
  t.push_back({"PERCENTRANK.INC", fn_percentrank<false>});
  t.push_back({"PERCENTRANK.EXC", fn_percentrank<true>});
  t.push_back({"DEVSQ", fn_devsq});
  t.push_back({"AVEDEV", fn_avedev});
  t.push_back({"SKEW", moment_statistic<0>});
  t.push_back({"SKEW.P", moment_statistic<1>});
  t.push_back({"KURT", moment_statistic<2>});
  t.push_back({"HARMEAN", fn_harmean});
  t.push_back({"TRIMMEAN", fn_trimmean});
  t.push_back({"CORREL", pair_statistic<0>});
  t.push_back({"PEARSON", pair_statistic<0>});
  t.push_back({"RSQ", pair_statistic<1>});
  t.push_back({"SLOPE", pair_statistic<2>});
  t.push_back({"INTERCEPT", pair_statistic<3>});
  t.push_back({"STEYX", pair_statistic<4>});
  t.push_back({"COVAR", pair_statistic<5>});
  t.push_back({"COVARIANCE.P", pair_statistic<5>});
  t.push_back({"COVARIANCE.S", pair_statistic<6>});
  t.push_back({"FORECAST", fn_forecast});
  t.push_back({"FORECAST.LINEAR", fn_forecast});
  t.push_back({"FREQUENCY", fn_frequency});
  t.push_back({"MODE.MULT", fn_mode_mult});
  t.push_back({"PROB", fn_prob});
}

}  // namespace formula
