#include "formula/financial_functions.h"

#include <cmath>

#include "formula/date_serial.h"
#include "formula/evaluator.h"
#include "formula/function_arguments.h"

namespace formula {

namespace {

using Args = std::span<const Value>;

// Optional number argument with its default.
#define OPTIONAL_NUMBER(var, ev, args, index, fallback) \
  double var = fallback;                                \
  if (args.size() > index && !is_blank(args[index])) {  \
    NUMBER_OR_RETURN(var##_v, ev, args[index]);         \
    var = var##_v;                                      \
  }

// (1+r)^n - 1 without the cancellation that loses the digits of tiny rates.
double growth_minus_one(double r, double n) { return std::expm1(n * std::log1p(r)); }

double future_value(double r, double n, double pmt, double pv, double type) {
  if (r == 0) return -(pv + pmt * n);
  const double g1 = growth_minus_one(r, n);
  return -(pv * (g1 + 1) + pmt * (1 + r * type) * g1 / r);
}

double payment(double r, double n, double pv, double fv, double type) {
  if (r == 0) return -(pv + fv) / n;
  const double g1 = growth_minus_one(r, n);
  return -(r * (fv + pv * (g1 + 1))) / ((1 + r * type) * g1);
}

Value fn_pmt(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(r, ev, args[0]);
  NUMBER_OR_RETURN(n, ev, args[1]);
  NUMBER_OR_RETURN(pv, ev, args[2]);
  OPTIONAL_NUMBER(fv, ev, args, 3, 0);
  OPTIONAL_NUMBER(type, ev, args, 4, 0);
  if (n == 0) return CellError::Num;
  return finite_or_num(payment(r, n, pv, fv, type != 0 ? 1 : 0));
}

Value fn_fv(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(r, ev, args[0]);
  NUMBER_OR_RETURN(n, ev, args[1]);
  NUMBER_OR_RETURN(pmt, ev, args[2]);
  OPTIONAL_NUMBER(pv, ev, args, 3, 0);
  OPTIONAL_NUMBER(type, ev, args, 4, 0);
  return finite_or_num(future_value(r, n, pmt, pv, type != 0 ? 1 : 0));
}

Value fn_pv(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(r, ev, args[0]);
  NUMBER_OR_RETURN(n, ev, args[1]);
  NUMBER_OR_RETURN(pmt, ev, args[2]);
  OPTIONAL_NUMBER(fv, ev, args, 3, 0);
  OPTIONAL_NUMBER(type0, ev, args, 4, 0);
  const double type = type0 != 0 ? 1 : 0;
  if (r == 0) return finite_or_num(-(fv + pmt * n));
  const double g1 = growth_minus_one(r, n);
  return finite_or_num(-(fv + pmt * (1 + r * type) * g1 / r) / (g1 + 1));
}

Value fn_nper(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(r, ev, args[0]);
  NUMBER_OR_RETURN(pmt, ev, args[1]);
  NUMBER_OR_RETURN(pv, ev, args[2]);
  OPTIONAL_NUMBER(fv, ev, args, 3, 0);
  OPTIONAL_NUMBER(type0, ev, args, 4, 0);
  const double type = type0 != 0 ? 1 : 0;
  if (r == 0) {
    if (pmt == 0) return CellError::Num;
    return finite_or_num(-(pv + fv) / pmt);
  }
  const double a = pmt * (1 + r * type) - fv * r, b = pmt * (1 + r * type) + pv * r;
  if (a / b <= 0) return CellError::Num;
  return finite_or_num(std::log(a / b) / std::log(1 + r));
}

Value fn_npv(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(r, ev, args[0]);
  if (r == -1) return CellError::Div0;
  std::vector<double> values;
  if (auto e = collect_numbers(ev, args.subspan(1), values)) return *e;
  double total = 0, factor = 1;
  for (double v : values) {
    factor *= 1 + r;
    total += v / factor;
  }
  return finite_or_num(total);
}

// Newton's method from a guess; none when it does not settle. A guess far from the rate (10 for a
// rate of 0) takes a step of about (1 + r) / n at a time, so the walk is given room; a step that would
// pass -100% goes halfway back toward where it started instead, since every rate lies above -1.
template <typename F, typename D>
std::optional<double> solve(double guess, F f, D derivative) {
  if (!(guess > -1)) return std::nullopt;
  double x = guess;
  for (int i = 0; i < 1000; ++i) {
    const double fx = f(x), dx = derivative(x);
    if (!std::isfinite(fx) || !std::isfinite(dx) || dx == 0) return std::nullopt;
    double next = x - fx / dx;
    while (next <= -1) next = (next + x) / 2;
    if (std::fabs(next - x) < 1e-10) return next;
    x = next;
  }
  return std::nullopt;
}

Value fn_irr(Evaluator& ev, Args args) {
  std::vector<double> values;
  if (auto e = collect_numbers(ev, args.subspan(0, 1), values)) return *e;
  OPTIONAL_NUMBER(guess, ev, args, 1, 0.1);
  bool positive = false, negative = false;
  for (double v : values) positive = positive || v > 0, negative = negative || v < 0;
  if (!positive || !negative) return CellError::Num;
  auto npv = [&](double r) {
    double total = 0;
    for (size_t i = 0; i < values.size(); ++i) total += values[i] / std::pow(1 + r, static_cast<double>(i));
    return total;
  };
  auto slope = [&](double r) {
    double total = 0;
    for (size_t i = 1; i < values.size(); ++i)
      total -= static_cast<double>(i) * values[i] / std::pow(1 + r, static_cast<double>(i + 1));
    return total;
  };
  auto r = solve(guess, npv, slope);
  if (!r) return CellError::Num;
  return *r;
}

Value fn_rate(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n, ev, args[0]);
  NUMBER_OR_RETURN(pmt, ev, args[1]);
  NUMBER_OR_RETURN(pv, ev, args[2]);
  OPTIONAL_NUMBER(fv, ev, args, 3, 0);
  OPTIONAL_NUMBER(type0, ev, args, 4, 0);
  OPTIONAL_NUMBER(guess, ev, args, 5, 0.1);
  const double type = type0 != 0 ? 1 : 0;
  if (n <= 0) return CellError::Num;
  auto f = [&](double r) {
    if (r == 0) return pv + pmt * n + fv;
    const double g1 = growth_minus_one(r, n);
    return pv * (g1 + 1) + pmt * (1 + r * type) * g1 / r + fv;
  };
  auto slope = [&](double r) {
    const double h = 1e-7;
    return (f(r + h) - f(r - h)) / (2 * h);
  };
  auto r = solve(guess, f, slope);
  if (!r) return CellError::Num;
  return *r;
}

std::variant<double, CellError> interest_payment(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(r, ev, args[0]);
  NUMBER_OR_RETURN(per, ev, args[1]);
  NUMBER_OR_RETURN(n, ev, args[2]);
  NUMBER_OR_RETURN(pv, ev, args[3]);
  OPTIONAL_NUMBER(fv, ev, args, 4, 0);
  OPTIONAL_NUMBER(type0, ev, args, 5, 0);
  const double type = type0 != 0 ? 1 : 0;
  if (per < 1 || per > n || n == 0) return CellError::Num;
  const double pmt = payment(r, n, pv, fv, type);
  double interest;
  if (per == 1) interest = type == 1 ? 0 : -pv;
  else if (type == 1)
    interest = future_value(r, per - 2, pmt, pv, 1) - pmt;
  else
    interest = future_value(r, per - 1, pmt, pv, 0);
  return interest * r;
}

Value fn_ipmt(Evaluator& ev, Args args) {
  auto i = interest_payment(ev, args);
  if (auto* e = std::get_if<CellError>(&i)) return *e;
  return finite_or_num(std::get<double>(i));
}

Value fn_ppmt(Evaluator& ev, Args args) {
  auto i = interest_payment(ev, args);
  if (auto* e = std::get_if<CellError>(&i)) return *e;
  NUMBER_OR_RETURN(r, ev, args[0]);
  NUMBER_OR_RETURN(n, ev, args[2]);
  NUMBER_OR_RETURN(pv, ev, args[3]);
  OPTIONAL_NUMBER(fv, ev, args, 4, 0);
  OPTIONAL_NUMBER(type0, ev, args, 5, 0);
  return finite_or_num(payment(r, n, pv, fv, type0 != 0 ? 1 : 0) - std::get<double>(i));
}

// ---- AMORLINC, AMORDEGRC: depreciation by accounting periods, the first one prorated ----

struct DepreciatedAsset {
  double cost = 0, salvage = 0, period = 0, rate = 0;
  double first_fraction = 0;  // the year fraction from purchase to the end of the first period
};

std::variant<DepreciatedAsset, CellError> read_depreciated_asset(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(cost, ev, args[0]);
  NUMBER_OR_RETURN(purchased, ev, args[1]);
  NUMBER_OR_RETURN(first_end, ev, args[2]);
  NUMBER_OR_RETURN(salvage, ev, args[3]);
  NUMBER_OR_RETURN(period, ev, args[4]);
  NUMBER_OR_RETURN(rate, ev, args[5]);
  double basis = 0;
  if (args.size() > 6 && !is_blank(args[6])) {
    NUMBER_OR_RETURN(b, ev, args[6]);
    basis = std::trunc(b);
  }
  if (basis < 0 || basis > 4 || cost < 0 || salvage < 0 || salvage > cost || period < 0 || rate <= 0 ||
      std::floor(purchased) > std::floor(first_end))
    return CellError::Num;
  // The published bases are 0, 1, 3 and 4; what actual/360 gives is not.
  if (basis == 2) return CellError::NotImplemented;
  const auto fraction =
      year_fraction(std::floor(purchased), std::floor(first_end), static_cast<int>(basis), ev.date1904());
  if (!fraction) return CellError::Num;
  return DepreciatedAsset{cost, salvage, std::trunc(period), rate, *fraction};
}

#define ASSET_OR_RETURN(var, ev, args) VARIANT_OR_RETURN(DepreciatedAsset, var, read_depreciated_asset(ev, args))

// AMORLINC: straight-line, the cost times the rate each period, the first prorated and the last what is left.
Value fn_amorlinc(Evaluator& ev, Args args) {
  ASSET_OR_RETURN(a, ev, args);
  const double per_period = a.cost * a.rate, first = a.first_fraction * per_period;
  const double depreciable = a.cost - a.salvage;
  // A first period that takes more than can be depreciated is not covered by the published rule.
  if (first > depreciable) return CellError::NotImplemented;
  const double full_periods = std::floor((depreciable - first) / per_period);
  if (a.period == 0) return first;
  if (a.period <= full_periods) return per_period;
  if (a.period == full_periods + 1) return finite_or_num(depreciable - per_period * full_periods - first);
  return 0.0;
}

// AMORDEGRC: declining balance at the rate times a coefficient for the asset's life (1/rate), each
// period's amount rounded to a whole number; the period in which the balance would fall below the
// salvage value takes half of what is left, and the periods after it nothing.
Value fn_amordegrc(Evaluator& ev, Args args) {
  ASSET_OR_RETURN(a, ev, args);
  const double life = 1 / a.rate;
  double coefficient = 0;
  if (life >= 3 && life <= 4) coefficient = 1.5;
  else if (life >= 5 && life <= 6)
    coefficient = 2;
  else if (life > 6)
    coefficient = 2.5;
  else if (life == 1 || life == 2)
    return CellError::NotImplemented;  // between the published ranges
  else
    return CellError::Num;
  const double rate = a.rate * coefficient;
  const auto whole = [](double v) { return std::round(v); };  // halves away from zero
  double amount = whole(a.first_fraction * rate * a.cost);
  double cost = a.cost - amount;
  double left = cost - a.salvage;
  for (double n = 0; n < a.period; ++n) {
    amount = whole(rate * cost);
    left -= amount;
    if (left < 0) return a.period - n <= 1 ? whole(cost * 0.5) : 0.0;
    // Nothing more is taken once an amount rounds to zero, so the periods that follow are all zero.
    if (amount == 0) return 0.0;
    cost -= amount;
  }
  return amount;
}

Value fn_sln(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(cost, ev, args[0]);
  NUMBER_OR_RETURN(salvage, ev, args[1]);
  NUMBER_OR_RETURN(life, ev, args[2]);
  if (life == 0) return CellError::Div0;
  return finite_or_num((cost - salvage) / life);
}

Value fn_syd(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(cost, ev, args[0]);
  NUMBER_OR_RETURN(salvage, ev, args[1]);
  NUMBER_OR_RETURN(life, ev, args[2]);
  NUMBER_OR_RETURN(per, ev, args[3]);
  if (life <= 0 || per <= 0 || per > life) return CellError::Num;
  return finite_or_num((cost - salvage) * (life - per + 1) * 2 / (life * (life + 1)));
}

// Fixed-declining balance: the rate rounded to three places; the first and a last partial year take
// their months' share. The balance declines geometrically, so any period is worked out at once.
Value fn_db(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(cost, ev, args[0]);
  NUMBER_OR_RETURN(salvage, ev, args[1]);
  NUMBER_OR_RETURN(life0, ev, args[2]);
  NUMBER_OR_RETURN(period0, ev, args[3]);
  OPTIONAL_NUMBER(month0, ev, args, 4, 12);
  const double life = std::trunc(life0), period = std::trunc(period0), month = std::trunc(month0);
  if (cost < 0 || salvage < 0 || life < 1 || period < 1 || month < 1 || month > 12 || period > life + 1 ||
      (month == 12 && period > life))
    return CellError::Num;
  if (cost == 0) return 0.0;
  const double rate = std::round((1 - std::pow(salvage / cost, 1 / life)) * 1000) / 1000;
  const double first = cost * rate * month / 12;
  if (period == 1) return finite_or_num(first);
  const double before = (cost - first) * std::pow(1 - rate, period - 2);  // value at the period's start
  if (period == life + 1) return finite_or_num(before * rate * (12 - month) / 12);
  return finite_or_num(before * rate);
}

// Double-declining balance, never below the salvage value.
Value fn_ddb(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(cost, ev, args[0]);
  NUMBER_OR_RETURN(salvage, ev, args[1]);
  NUMBER_OR_RETURN(life, ev, args[2]);
  NUMBER_OR_RETURN(period, ev, args[3]);
  OPTIONAL_NUMBER(factor, ev, args, 4, 2);
  if (cost < 0 || salvage < 0 || life <= 0 || period <= 0 || period > life || factor <= 0) return CellError::Num;
  const double rate = std::min(factor / life, 1.0);
  const double value = cost * std::pow(1 - rate, period - 1);
  if (value <= salvage) return 0.0;
  return finite_or_num(std::min(value * rate, value - salvage));
}

// Declining balance over whole periods from `start` to `end`, switching to straight line when that
// gives more (unless told not to). Fractional periods and very long lives are not worked out here.
Value fn_vdb(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(cost, ev, args[0]);
  NUMBER_OR_RETURN(salvage, ev, args[1]);
  NUMBER_OR_RETURN(life, ev, args[2]);
  NUMBER_OR_RETURN(start, ev, args[3]);
  NUMBER_OR_RETURN(end, ev, args[4]);
  OPTIONAL_NUMBER(factor, ev, args, 5, 2);
  bool no_switch = false;
  if (args.size() > 6 && !is_blank(args[6])) {
    auto b = bool_arg(ev, args[6]);
    if (auto* e = std::get_if<CellError>(&b)) return *e;
    no_switch = std::get<bool>(b);
  }
  if (cost < 0 || salvage < 0 || life <= 0 || start < 0 || end < start || end > life || factor <= 0)
    return CellError::Num;
  constexpr double longest_life = 100000;
  if (start != std::trunc(start) || end != std::trunc(end) || life != std::trunc(life) || life > longest_life)
    return CellError::NotImplemented;
  double value = cost, total = 0;
  bool straight = false;
  for (double period = 1; period <= end; ++period) {
    double dep;
    const double declining = std::min(value * std::min(factor / life, 1.0), std::max(value - salvage, 0.0));
    const double straight_line = (value - salvage) / (life - period + 1);
    if (!no_switch && (straight || straight_line > declining)) {
      straight = true;
      dep = std::max(straight_line, 0.0);
    } else {
      dep = declining;
    }
    value -= dep;
    if (period > start) total += dep;
  }
  return finite_or_num(total);
}

Value fn_mirr(Evaluator& ev, Args args) {
  std::vector<double> values;
  if (auto e = collect_numbers(ev, args.subspan(0, 1), values)) return *e;
  NUMBER_OR_RETURN(finance, ev, args[1]);
  NUMBER_OR_RETURN(reinvest, ev, args[2]);
  if (finance == -1 || reinvest == -1) return CellError::Div0;
  const double n = static_cast<double>(values.size());
  double positive = 0, negative = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    const double v = values[i];
    if (v > 0) positive += v * std::pow(1 + reinvest, n - 1 - static_cast<double>(i));
    else if (v < 0)
      negative += v / std::pow(1 + finance, static_cast<double>(i));
  }
  if (positive == 0 || negative == 0 || n < 2) return CellError::Div0;
  return finite_or_num(std::pow(-positive / negative, 1 / (n - 1)) - 1);
}

Value fn_effect(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(nominal, ev, args[0]);
  NUMBER_OR_RETURN(periods0, ev, args[1]);
  const double periods = std::trunc(periods0);
  if (nominal <= 0 || periods < 1) return CellError::Num;
  return finite_or_num(std::expm1(periods * std::log1p(nominal / periods)));
}

Value fn_nominal(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(effective, ev, args[0]);
  NUMBER_OR_RETURN(periods0, ev, args[1]);
  const double periods = std::trunc(periods0);
  if (effective <= 0 || periods < 1) return CellError::Num;
  return finite_or_num(periods * std::expm1(std::log1p(effective) / periods));
}

// CUMPRINC and CUMIPMT: the principal of periods start..end is the change of the balance over them;
// the interest is what the payments hold beyond it.
template <bool Interest>
Value cumulative(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(r, ev, args[0]);
  NUMBER_OR_RETURN(n, ev, args[1]);
  NUMBER_OR_RETURN(pv, ev, args[2]);
  NUMBER_OR_RETURN(start0, ev, args[3]);
  NUMBER_OR_RETURN(end0, ev, args[4]);
  NUMBER_OR_RETURN(type0, ev, args[5]);
  const double start = std::trunc(start0), end = std::trunc(end0), type = std::trunc(type0);
  if (r <= 0 || n <= 0 || pv <= 0 || start < 1 || end < start || end > n || (type != 0 && type != 1))
    return CellError::Num;
  const double pmt = payment(r, n, pv, 0, type);
  constexpr double summed_periods = 12000;
  if (end - start < summed_periods) {
    // Period by period, as IPMT and PPMT give them, so that the sums agree with theirs to the last digit.
    double interest = 0;
    for (double per = start; per <= end; ++per) {
      if (per == 1 && type == 1) continue;
      interest += (type == 1 ? future_value(r, per - 2, pmt, pv, 1) - pmt : future_value(r, per - 1, pmt, pv, 0)) * r;
    }
    return finite_or_num(Interest ? interest : pmt * (end - start + 1) - interest);
  }
  const double principal = future_value(r, start - 1, pmt, pv, type) - future_value(r, end, pmt, pv, type);
  if (!Interest) return finite_or_num(principal);
  return finite_or_num(pmt * (end - start + 1) - principal);
}

// Cash flows at dates: values and dates of equal count, no date before the first.
std::variant<std::pair<std::vector<double>, std::vector<double>>, CellError> dated_flows(Evaluator& ev,
                                                                                         const Value& values_arg,
                                                                                         const Value& dates_arg) {
  const ArrayPtr values = grid_arg(ev, values_arg), dates = grid_arg(ev, dates_arg);
  if (values->cells.size() != dates->cells.size() || values->cells.empty()) return CellError::Num;
  std::vector<double> v, d;
  for (size_t i = 0; i < values->cells.size(); ++i) {
    const Value& x = values->cells[i];
    const Value& t = dates->cells[i];
    if (is_error(x)) return std::get<CellError>(x);
    if (is_error(t)) return std::get<CellError>(t);
    if (!is_number(x) || !is_number(t)) return CellError::Value;
    v.push_back(std::get<double>(x));
    d.push_back(std::floor(std::get<double>(t)));
    if (d.back() < d.front() || d.back() < 0) return CellError::Num;
  }
  return std::make_pair(std::move(v), std::move(d));
}

double dated_npv(double r, const std::vector<double>& v, const std::vector<double>& d) {
  double total = 0;
  for (size_t i = 0; i < v.size(); ++i) total += v[i] / std::pow(1 + r, (d[i] - d[0]) / 365);
  return total;
}

Value fn_xnpv(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(r, ev, args[0]);
  if (r <= -1) return CellError::Num;
  auto flows = dated_flows(ev, args[1], args[2]);
  if (auto* e = std::get_if<CellError>(&flows)) return *e;
  const auto& [v, d] = std::get<0>(flows);
  return finite_or_num(dated_npv(r, v, d));
}

Value fn_xirr(Evaluator& ev, Args args) {
  auto flows = dated_flows(ev, args[0], args[1]);
  if (auto* e = std::get_if<CellError>(&flows)) return *e;
  OPTIONAL_NUMBER(guess, ev, args, 2, 0.1);
  const auto& [v, d] = std::get<0>(flows);
  bool positive = false, negative = false;
  for (double x : v) positive = positive || x > 0, negative = negative || x < 0;
  if (!positive || !negative) return CellError::Num;
  auto slope = [&](double r) {
    double total = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      const double t = (d[i] - d[0]) / 365;
      total -= t * v[i] / std::pow(1 + r, t + 1);
    }
    return total;
  };
  auto r = solve(
      guess, [&](double x) { return dated_npv(x, v, d); }, slope);
  if (!r) return CellError::Num;
  return *r;
}

// FVSCHEDULE: the principal grown by each rate of the schedule in turn; an empty cell is a rate of 0.
Value fn_fvschedule(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(value, ev, args[0]);
  if (is_error(args[1])) return args[1];
  const ArrayPtr schedule = grid_arg(ev, args[1]);
  for (const auto& rate : schedule->cells) {
    if (is_blank(rate)) continue;
    if (is_error(rate)) return rate;
    if (!is_number(rate)) return CellError::Value;
    value *= 1 + std::get<double>(rate);
  }
  return finite_or_num(value);
}

Value fn_pduration(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(r, ev, args[0]);
  NUMBER_OR_RETURN(pv, ev, args[1]);
  NUMBER_OR_RETURN(fv, ev, args[2]);
  if (r <= 0 || pv <= 0 || fv <= 0) return CellError::Num;
  return finite_or_num((std::log(fv) - std::log(pv)) / std::log1p(r));
}

Value fn_rri(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n, ev, args[0]);
  NUMBER_OR_RETURN(pv, ev, args[1]);
  NUMBER_OR_RETURN(fv, ev, args[2]);
  if (n <= 0 || pv == 0) return CellError::Num;
  const double ratio = fv / pv;
  if (ratio < 0) return CellError::Num;
  return finite_or_num(std::pow(ratio, 1 / n) - 1);
}

// ISPMT: the interest of one period of a loan repaid in equal parts of principal.
Value fn_ispmt(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(r, ev, args[0]);
  NUMBER_OR_RETURN(period, ev, args[1]);
  NUMBER_OR_RETURN(n, ev, args[2]);
  NUMBER_OR_RETURN(pv, ev, args[3]);
  if (n == 0) return CellError::Div0;
  return finite_or_num(pv * r * (period / n - 1));
}

// DOLLARDE and DOLLARFR: a price whose digits after the point count parts of `fraction` (1.02 at 16
// is one and 2/16) to a decimal number and back.
template <bool ToDecimal>
Value dollar_fraction(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  NUMBER_OR_RETURN(fraction0, ev, args[1]);
  const double fraction = std::trunc(fraction0);
  if (fraction < 0) return CellError::Num;
  if (fraction == 0) return CellError::Div0;
  const double digits = std::pow(10.0, std::ceil(std::log10(fraction)));
  const double whole = std::trunc(x);
  const double part = x - whole;
  return finite_or_num(ToDecimal ? whole + part * digits / fraction : whole + part * fraction / digits);
}

}  // namespace

void add_financial_functions(std::vector<FunctionCode>& t) {
  t.push_back({"PMT", fn_pmt});
  t.push_back({"FV", fn_fv});
  t.push_back({"PV", fn_pv});
  t.push_back({"NPER", fn_nper});
  t.push_back({"IPMT", fn_ipmt});
  t.push_back({"PPMT", fn_ppmt});
  t.push_back({"NPV", fn_npv});
  t.push_back({"IRR", fn_irr});
  t.push_back({"RATE", fn_rate});
  t.push_back({"SLN", fn_sln});
  t.push_back({"SYD", fn_syd});
  t.push_back({"DB", fn_db});
  t.push_back({"DDB", fn_ddb});
  t.push_back({"VDB", fn_vdb});
  t.push_back({"AMORLINC", fn_amorlinc});
  t.push_back({"AMORDEGRC", fn_amordegrc});
  t.push_back({"MIRR", fn_mirr});
  t.push_back({"EFFECT", fn_effect});
  t.push_back({"NOMINAL", fn_nominal});
  t.push_back({"CUMIPMT", cumulative<true>});
  t.push_back({"CUMPRINC", cumulative<false>});
  t.push_back({"XNPV", fn_xnpv});
  t.push_back({"XIRR", fn_xirr});
  t.push_back({"FVSCHEDULE", fn_fvschedule});
  t.push_back({"PDURATION", fn_pduration});
  t.push_back({"RRI", fn_rri});
  t.push_back({"ISPMT", fn_ispmt});
  t.push_back({"DOLLARDE", dollar_fraction<true>});
  t.push_back({"DOLLARFR", dollar_fraction<false>});
}

}  // namespace formula
