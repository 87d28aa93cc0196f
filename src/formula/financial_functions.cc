#include "formula/financial_functions.h"

#include <cmath>

#include "formula/evaluator.h"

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
  if (n == 0) return ErrorKind::Num;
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
    if (pmt == 0) return ErrorKind::Num;
    return finite_or_num(-(pv + fv) / pmt);
  }
  const double a = pmt * (1 + r * type) - fv * r, b = pmt * (1 + r * type) + pv * r;
  if (a / b <= 0) return ErrorKind::Num;
  return finite_or_num(std::log(a / b) / std::log(1 + r));
}

Value fn_npv(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(r, ev, args[0]);
  if (r == -1) return ErrorKind::Div0;
  std::vector<double> values;
  if (auto e = collect_numbers(ev, args.subspan(1), values)) return *e;
  double total = 0, factor = 1;
  for (double v : values) {
    factor *= 1 + r;
    total += v / factor;
  }
  return finite_or_num(total);
}

// Newton's method from a guess; none when it does not settle.
template <typename F, typename D>
std::optional<double> solve(double guess, F f, D derivative) {
  double x = guess;
  for (int i = 0; i < 100; ++i) {
    const double fx = f(x), dx = derivative(x);
    if (!std::isfinite(fx) || !std::isfinite(dx) || dx == 0) return std::nullopt;
    const double next = x - fx / dx;
    if (std::fabs(next - x) < 1e-10) return next;
    x = next;
    if (x <= -1) x = -0.999999;
  }
  return std::nullopt;
}

Value fn_irr(Evaluator& ev, Args args) {
  std::vector<double> values;
  if (auto e = collect_numbers(ev, args.subspan(0, 1), values)) return *e;
  OPTIONAL_NUMBER(guess, ev, args, 1, 0.1);
  bool positive = false, negative = false;
  for (double v : values) positive = positive || v > 0, negative = negative || v < 0;
  if (!positive || !negative) return ErrorKind::Num;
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
  if (!r) return ErrorKind::Num;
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
  if (n <= 0) return ErrorKind::Num;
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
  if (!r) return ErrorKind::Num;
  return *r;
}

std::variant<double, ErrorKind> interest_payment(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(r, ev, args[0]);
  NUMBER_OR_RETURN(per, ev, args[1]);
  NUMBER_OR_RETURN(n, ev, args[2]);
  NUMBER_OR_RETURN(pv, ev, args[3]);
  OPTIONAL_NUMBER(fv, ev, args, 4, 0);
  OPTIONAL_NUMBER(type0, ev, args, 5, 0);
  const double type = type0 != 0 ? 1 : 0;
  if (per < 1 || per > n || n == 0) return ErrorKind::Num;
  const double pmt = payment(r, n, pv, fv, type);
  double interest;
  if (per == 1) interest = type == 1 ? 0 : -pv;
  else if (type == 1) interest = future_value(r, per - 2, pmt, pv, 1) - pmt;
  else interest = future_value(r, per - 1, pmt, pv, 0);
  return interest * r;
}

Value fn_ipmt(Evaluator& ev, Args args) {
  auto i = interest_payment(ev, args);
  if (auto* e = std::get_if<ErrorKind>(&i)) return *e;
  return finite_or_num(std::get<double>(i));
}

Value fn_ppmt(Evaluator& ev, Args args) {
  auto i = interest_payment(ev, args);
  if (auto* e = std::get_if<ErrorKind>(&i)) return *e;
  NUMBER_OR_RETURN(r, ev, args[0]);
  NUMBER_OR_RETURN(n, ev, args[2]);
  NUMBER_OR_RETURN(pv, ev, args[3]);
  OPTIONAL_NUMBER(fv, ev, args, 4, 0);
  OPTIONAL_NUMBER(type0, ev, args, 5, 0);
  return finite_or_num(payment(r, n, pv, fv, type0 != 0 ? 1 : 0) - std::get<double>(i));
}

}  // namespace

void add_financial_functions(std::vector<FunctionInfo>& t) {
  t.push_back(scalar_function("PMT", 3, 5, fn_pmt));
  t.push_back(scalar_function("FV", 3, 5, fn_fv));
  t.push_back(scalar_function("PV", 3, 5, fn_pv));
  t.push_back(scalar_function("NPER", 3, 5, fn_nper));
  t.push_back(scalar_function("IPMT", 4, 6, fn_ipmt));
  t.push_back(scalar_function("PPMT", 4, 6, fn_ppmt));
  t.push_back(with_params(eager_function("NPV", 2, 255, fn_npv), "sv"));
  t.push_back(with_params(eager_function("IRR", 1, 2, fn_irr), "as"));
  t.push_back(scalar_function("RATE", 3, 6, fn_rate));
}

}  // namespace formula
