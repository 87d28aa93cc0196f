/*
 * Implements the worksheet's arithmetic, rounding, trigonometric, combinatoric, bit, matrix and
 * Bessel functions and registers them by name. A function receives the evaluator and its argument
 * values, converts them through shared helpers, and returns either a result or a CellError; errors
 * travel as ordinary return values. Results that may overflow pass through finite_or_num on the
 * way out. SUBTOTAL and AGGREGATE differ from the rest: they prepare copies of their ranges with
 * some cells blanked, then hand them to another registered function. Functions that share a rule
 * are thin wrappers or template instances over one body, so a change there reaches several
 * worksheet names.
 */
#include "formula/math_functions.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "formula/criteria.h"
#include "formula/evaluator.h"
#include "formula/function_arguments.h"
#include "formula/function_code.h"

namespace formula {

namespace {

using Args = std::span<const Value>;

// Removes the binary noise of a scaled value before rounding, so that 2.675 rounds to 2.68 as shown.
double clean(double v) {
  // Fifteen significant digits are fewer than a double carries, so printing and reading back drops
  // the last noisy bits. 1.005 * 100 is held as 100.49999999999999 and comes back as 100.5. Forty
  // characters leave room for sign, digits, point and exponent.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return std::strtod(buf, nullptr);
}

// Scales the wanted place to the units, rounds there and scales back. For 1234 with digits -2 the
// scale is 0.01: 12.34 becomes 12 and then 1200. Fractional digits are truncated, so 2.9 means 2
// places.
double round_to(double x, double digits, int mode) {  // mode 0 nearest, 1 up (away from 0), -1 down
  // Past 15 places a double has nothing left to round; far to the left everything rounds to zero.
  if (digits > 15) return x;
  // Together with the test above, this bounds digits before the cast to int below.
  if (digits < -308) return 0;
  const int d = static_cast<int>(std::trunc(digits));
  const double scale = std::pow(10.0, d);
  // A number so large that scaling it overflows has no digits at that place: it stays as it is.
  if (!std::isfinite(x * scale)) return x;
  // Cleaning must come before the rounding step, above all for mode 1: 1.1 * 100 is held as
  // 110.00000000000001, and rounding that up would turn 1.1 into 1.11.
  const double y = clean(x * scale);
  double r;
  if (mode == 0) r = std::round(y);
  else if (mode > 0)
    r = y < 0 ? std::floor(y) : std::ceil(y);
  else
    r = std::trunc(y);
  // The division brings in noise of its own, hence a second cleaning.
  return clean(r / scale);
}

// collect_numbers feeds the numbers of one argument to the lambda; an error it reports ends the
// sum at once and becomes the result.
Value fn_sum(Evaluator& ev, Args args) {
  double total = 0;
  for (const auto& a : args)
    if (auto e = collect_numbers(ev, a, [&](double d) { total += d; })) return *e;
  return finite_or_num(total);
}

// PERCENTOF: the sum of a part over the sum of the whole.
Value fn_percentof(Evaluator& ev, Args args) {
  // Slot 0 holds the part and slot 1 the whole. Both are summed before the zero test, so an error
  // in either argument wins over #DIV/0!.
  double sums[2] = {0, 0};
  for (size_t i = 0; i < 2; ++i)
    if (auto e = collect_numbers(ev, args[i], [&](double d) { sums[i] += d; })) return *e;
  if (sums[1] == 0) return CellError::Div0;
  return finite_or_num(sums[0] / sums[1]);
}

// The total starts at 1, which would be a wrong answer when no number turns up; the any flag makes
// that case 0.
Value fn_product(Evaluator& ev, Args args) {
  double total = 1;
  bool any = false;
  for (const auto& a : args)
    if (auto e = collect_numbers(ev, a, [&](double d) { total *= d, any = true; })) return *e;
  return finite_or_num(any ? total : 0.0);
}

Value fn_sumsq(Evaluator& ev, Args args) {
  double total = 0;
  for (const auto& a : args)
    if (auto e = collect_numbers(ev, a, [&](double d) { total += d * d; })) return *e;
  return finite_or_num(total);
}

// Shared end of SUMIF and SUMIFS: the condition helpers return either the selected numbers or an
// error, and the error passes through unchanged. An empty selection sums to 0.
Value sum_of(const std::variant<std::vector<double>, CellError>& numbers) {
  if (auto* e = std::get_if<CellError>(&numbers)) return *e;
  double total = 0;
  for (double d : std::get<std::vector<double>>(numbers)) total += d;
  return finite_or_num(total);
}

Value fn_sumif(Evaluator& ev, Args args) { return sum_of(single_condition_numbers(ev, args)); }
Value fn_sumifs(Evaluator& ev, Args args) { return sum_of(multiple_condition_numbers(ev, args)); }

// Multiplies the cells at the same position of all grids and adds up the products. At least one
// argument is required, since the first grid is read without a check.
Value fn_sumproduct(Evaluator& ev, Args args) {
  std::vector<ArrayPtr> grids;
  for (const auto& a : args) {
    if (is_error(a)) return a;
    grids.push_back(grid_arg(ev, a));
    // Rows and columns must both agree with the first grid, so a 1x3 row against a 3x1 column is
    // #VALUE! although both hold three cells. Equal shapes are also what lets one index serve all
    // grids below.
    if (grids.back()->rows != grids.front()->rows || grids.back()->cols != grids.front()->cols) return CellError::Value;
  }
  double total = 0;
  const size_t n = grids.front()->cells.size();
  for (size_t i = 0; i < n; ++i) {
    double product = 1;
    for (const auto& g : grids) {
      const Value& v = g->cells[i];
      if (is_error(v)) return v;
      // A cell that is not a number counts as 0 and so wipes out the product for its position,
      // instead of being skipped.
      product *= is_number(v) ? std::get<double>(v) : 0.0;
    }
    total += product;
  }
  return finite_or_num(total);
}

Value fn_abs(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  return std::fabs(x);
}
// Rounds down, not toward zero: -2.5 gives -3, where TRUNC gives -2.
Value fn_int(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  return std::floor(x);
}
Value fn_trunc(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  double d = 0;
  if (args.size() > 1) {
    NUMBER_OR_RETURN(digits, ev, args[1]);
    // NUMBER_OR_RETURN declares its variable inside these braces, so the value is copied to d to
    // outlive them. The same pattern serves other optional arguments here.
    d = digits;
  }
  return round_to(x, d, -1);
}
Value fn_round(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  NUMBER_OR_RETURN(d, ev, args[1]);
  return finite_or_num(round_to(x, d, 0));
}
Value fn_roundup(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  NUMBER_OR_RETURN(d, ev, args[1]);
  return finite_or_num(round_to(x, d, 1));
}
Value fn_rounddown(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  NUMBER_OR_RETURN(d, ev, args[1]);
  return finite_or_num(round_to(x, d, -1));
}
Value fn_mround(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  NUMBER_OR_RETURN(m, ev, args[1]);
  if (m == 0) return 0.0;
  // Operands of opposite sign have no answer here; a zero x passes with either sign of m.
  if ((x > 0 && m < 0) || (x < 0 && m > 0)) return CellError::Num;
  return clean(std::round(clean(x / m)) * m);
}

// CEILING/FLOOR and their .MATH forms: rounding to a multiple of the significance.
Value ceiling_floor(Evaluator& ev, Args args, bool up, bool math) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  double sig = x < 0 && math ? -1 : 1;
  if (args.size() > 1 && !is_blank(args[1])) {
    NUMBER_OR_RETURN(s, ev, args[1]);
    sig = s;
  } else if (!math) {
    // The plain forms require a significance, whereas the .MATH forms fall back to steps of 1.
    return CellError::Value;
  }
  // A zero significance must be settled before the divisions below. Only plain FLOOR turns it into
  // #DIV/0!; the other three forms give 0.
  if (sig == 0) return up || math ? Value(0.0) : Value(CellError::Div0);
  if (math) {
    // The .MATH forms ignore the sign of the significance; direction for negative numbers comes
    // from the third argument alone.
    sig = std::fabs(sig);
    bool mode = false;
    if (args.size() > 2) {
      NUMBER_OR_RETURN(m, ev, args[2]);
      mode = m != 0;
    }
    // For -5.5 and 2 the quotient is -2.75. CEILING.MATH takes -2 and gives -4, or -3 and -6 with
    // a nonzero mode; FLOOR.MATH gives -6, or -4 with the mode set.
    const double q = clean(x / sig);
    double r;
    if (x < 0 && mode) r = up ? std::floor(q) : std::ceil(q);  // away from zero / toward zero
    else
      r = up ? std::ceil(q) : std::floor(q);
    return clean(r * sig);
  }
  if (x > 0 && sig < 0) return CellError::Num;
  // The sign of the significance decides the direction by flipping the quotient. For -5.5 with
  // significance 2 it is -2.75, so CEILING gives -4; with -2 it is 2.75, which goes up to 3 and,
  // multiplied back, gives -6.
  const double q = clean(x / sig);
  // Negative numbers with negative significance round away from zero for CEILING, toward it for FLOOR.
  double r;
  if (x < 0 && sig < 0) r = up ? std::ceil(q) : std::floor(q);
  else
    r = up ? std::ceil(q) : std::floor(q);
  return clean(r * sig);
}
// The first flag chooses up or down, the second the .MATH rules.
Value fn_ceiling(Evaluator& ev, Args args) { return ceiling_floor(ev, args, true, false); }
Value fn_ceiling_math(Evaluator& ev, Args args) { return ceiling_floor(ev, args, true, true); }
Value fn_floor(Evaluator& ev, Args args) { return ceiling_floor(ev, args, false, false); }
Value fn_floor_math(Evaluator& ev, Args args) { return ceiling_floor(ev, args, false, true); }

// Flooring the quotient gives the result the sign of the divisor, unlike std::fmod: MOD(-3,2) is
// -3 - 2 * -2 = 1, and MOD(3,-2) is -1.
Value fn_mod(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n, ev, args[0]);
  NUMBER_OR_RETURN(d, ev, args[1]);
  if (d == 0) return CellError::Div0;
  const double r = n - d * std::floor(n / d);
  return finite_or_num(clean(r));
}
// Truncates toward zero, so -7 over 2 gives -3. It therefore does not pair with MOD, which floors.
Value fn_quotient(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n, ev, args[0]);
  NUMBER_OR_RETURN(d, ev, args[1]);
  if (d == 0) return CellError::Div0;
  return std::trunc(n / d);
}
Value fn_power(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(b, ev, args[0]);
  NUMBER_OR_RETURN(e, ev, args[1]);
  // Both zero-base cases are caught before std::pow, which would answer 1 for 0^0 and infinity for
  // a negative exponent.
  if (b == 0 && e == 0) return CellError::Num;
  if (b == 0 && e < 0) return CellError::Div0;
  return finite_or_num(std::pow(b, e));
}
Value fn_sqrt(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  if (x < 0) return CellError::Num;
  return std::sqrt(x);
}
Value fn_exp(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  return finite_or_num(std::exp(x));
}
Value fn_ln(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  if (x <= 0) return CellError::Num;
  return std::log(x);
}
Value fn_log10(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  if (x <= 0) return CellError::Num;
  return std::log10(x);
}
Value fn_log(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  double base = 10;
  if (args.size() > 1 && !is_blank(args[1])) {
    NUMBER_OR_RETURN(b, ev, args[1]);
    base = b;
  }
  if (x <= 0 || base <= 0) return CellError::Num;
  // The logarithm of base 1 is 0 and would be the divisor below. The range test comes first, so a
  // bad x with base 1 gives #NUM!.
  if (base == 1) return CellError::Div0;
  return finite_or_num(std::log(x) / std::log(base));
}
Value fn_pi(Evaluator&, Args) { return std::numbers::pi; }
Value fn_rand(Evaluator& ev, Args) { return ev.random(); }
Value fn_randbetween(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(lo, ev, args[0]);
  NUMBER_OR_RETURN(hi, ev, args[1]);
  // The bounds move inward to whole numbers: 1.2 and 3.8 become 2 and 3, while 1.2 and 1.8 become
  // 2 and 1, which leaves nothing to draw and gives #NUM!.
  const double a = std::ceil(lo), b = std::floor(hi);
  if (a > b) return CellError::Num;
  // Splits the draw into b - a + 1 equal parts, one for each whole number. This relies on
  // ev.random() staying below 1; a draw of exactly 1 would give b + 1.
  return a + std::floor(ev.random() * (b - a + 1));
}
Value fn_sign(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
}
// Works on the absolute value and restores the sign, so rounding goes away from zero: 1.5 gives 2
// and -3 gives -4.
Value fn_even(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  const double m = std::ceil(std::fabs(x) / 2) * 2;
  return x < 0 ? -m : m;
}
// Rounds the absolute value up to a whole number, then steps past an even one: 2 gives 3, -2 gives
// -3, and 0 gives 1.
Value fn_odd(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  double m = std::ceil(std::fabs(x));
  if (std::fmod(m, 2) == 0) m += 1;
  return x < 0 ? -m : m;
}
Value fn_fact(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  // 171! is past the largest double: answer at once instead of multiplying towards infinity.
  if (x < 0 || x >= 171) return CellError::Num;
  double r = 1;
  // The fraction of x is dropped by the loop bound, so 5.9 gives 120. For 0 and 1 the loop does
  // not run and the answer is 1.
  for (double i = 2; i <= std::floor(x); ++i) r *= i;
  return finite_or_num(r);
}
Value fn_combin(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n0, ev, args[0]);
  NUMBER_OR_RETURN(k0, ev, args[1]);
  const double n = std::trunc(n0), k = std::trunc(k0);
  if (n < 0 || k < 0 || k > n) return CellError::Num;
  // Choosing more than about a thousand from at least twice as many overflows a double.
  if (std::min(k, n - k) > 1100) return CellError::Num;
  double r = 1;
  // Uses the smaller of k and n - k, as both give the same count. Multiplying before dividing
  // makes each step a binomial coefficient itself: for 5 choose 2, r goes 4 / 1 = 4, then 4 * 5 /
  // 2 = 10. The rounding below removes division noise.
  for (double i = 1; i <= std::min(k, n - k); ++i) r = r * (n - std::min(k, n - k) + i) / i;
  return finite_or_num(std::round(r));
}
// COMBINA: combinations with repetitions, choosing k from n kinds.
Value fn_combina(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n0, ev, args[0]);
  NUMBER_OR_RETURN(k0, ev, args[1]);
  const double n = std::trunc(n0), k = std::trunc(k0);
  if (n < 0 || k < 0 || n < k) return CellError::Num;
  // Needed for n = 0 as well: the total below would be -1, which fn_combin refuses.
  if (k == 0) return 1.0;
  // Repetition turns into a plain choice of k from n + k - 1: 3 from 4 kinds is 6 choose 3, 20.
  // The numbers are wrapped as Values because fn_combin takes worksheet arguments.
  const Value total = n + k - 1;
  const Value chosen = k;
  const Value pair[] = {total, chosen};
  return fn_combin(ev, pair);
}

// PERMUT: ordered choices of k from n. The product overflows within a few hundred factors of 2 or more,
// so the loop stops there whatever k is.
Value fn_permut(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n0, ev, args[0]);
  NUMBER_OR_RETURN(k0, ev, args[1]);
  const double n = std::trunc(n0), k = std::trunc(k0);
  if (n < 0 || k < 0 || k > n) return CellError::Num;
  double r = 1;
  // Multiplies n, n - 1 and so on for k factors: 2 from 5 is 5 * 4 = 20. With k = 0 the result is
  // 1.
  for (double i = 0; i < k && std::isfinite(r); ++i) r *= n - i;
  return finite_or_num(r);
}

// Ordered choices with repetition, n to the power k: 2 from 3 gives 9. When both are 0, std::pow
// gives 1.
Value fn_permutationa(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n0, ev, args[0]);
  NUMBER_OR_RETURN(k0, ev, args[1]);
  const double n = std::trunc(n0), k = std::trunc(k0);
  if (n < 0 || k < 0) return CellError::Num;
  return finite_or_num(std::pow(n, k));
}

Value fn_factdouble(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  const double n = std::trunc(x);
  if (n < 0) return CellError::Num;
  // Past 300!! the product is beyond the largest double.
  if (n > 300) return CellError::Num;
  double r = 1;
  // Steps down by two, so 7 gives 7 * 5 * 3 = 105; 0 and 1 leave the product at 1.
  for (double i = n; i > 1; i -= 2) r *= i;
  return finite_or_num(r);
}

Value fn_multinomial(Evaluator& ev, Args args) {
  std::vector<double> values;
  if (auto e = collect_numbers(ev, args, values)) return *e;
  double sum = 0, log_denominator = 0;
  for (double& v : values) {
    v = std::trunc(v);
    if (v < 0) return CellError::Num;
    sum += v;
    // lgamma(v + 1) is the logarithm of v!, gathered here for the large case at the end.
    log_denominator += std::lgamma(v + 1);
  }
  // The limit follows from the worst case, where all values are 1 and the result is sum!: 170! is
  // the largest factorial a double can hold.
  if (sum <= 170) {
    // Exact products of binomial coefficients while they fit.
    double r = 1, partial = 0;
    // partial runs on across the values while i restarts for each. For 2, 3 and 4, r reaches 1,
    // then 10, then 1260, which is 9! / (2! 3! 4!).
    for (double v : values)
      for (double i = 1; i <= v; ++i) r = r * ++partial / i;
    return finite_or_num(std::round(r));
  }
  // Working in logarithms keeps the large factorials out of range trouble; only the final result
  // can overflow. It is approximate, unlike the branch above.
  return finite_or_num(std::exp(std::lgamma(sum + 1) - log_denominator));
}

Value fn_sqrtpi(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  if (x < 0) return CellError::Num;
  return std::sqrt(x * std::numbers::pi);
}

// SUMX2MY2, SUMX2PY2, SUMXMY2: sums over pairs of numbers at the same positions of two equal-sized arrays.
template <int Kind>  // 0 x^2 - y^2, 1 x^2 + y^2, 2 (x - y)^2
Value sum_of_pairs(Evaluator& ev, Args args) {
  if (is_error(args[0])) return args[0];
  if (is_error(args[1])) return args[1];
  const ArrayPtr x = grid_arg(ev, args[0]), y = grid_arg(ev, args[1]);
  // Only the cell counts are compared, so a row of 3 pairs with a column of 3, in the order the
  // cells are stored.
  if (x->cells.size() != y->cells.size()) return CellError::NA;
  double total = 0;
  for (size_t i = 0; i < x->cells.size(); ++i) {
    const Value& a = x->cells[i];
    const Value& b = y->cells[i];
    if (is_error(a)) return a;
    if (is_error(b)) return b;
    // A pair counts only if both sides are numbers; a number opposite text or a blank is dropped,
    // not paired with 0.
    if (!is_number(a) || !is_number(b)) continue;
    const double p = std::get<double>(a), q = std::get<double>(b);
    total += Kind == 0 ? p * p - q * q : Kind == 1 ? p * p + q * q : (p - q) * (p - q);
  }
  return finite_or_num(total);
}

// Adds coefficient * x^power, the power starting at n and growing by m for each cell. With x = 2,
// n = 1, m = 2 and coefficients 3 and 4 this is 3 * 2 + 4 * 8 = 38.
Value fn_seriessum(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  NUMBER_OR_RETURN(n, ev, args[1]);
  NUMBER_OR_RETURN(m, ev, args[2]);
  auto coefficients = matrix_arg(ev, args[3]);
  if (auto* e = std::get_if<CellError>(&coefficients)) return *e;
  double total = 0, power = n;
  for (const auto& a : std::get<ArrayPtr>(coefficients)->cells) {
    // std::get throws on anything but a double, so this relies on matrix_arg returning cells that
    // all hold numbers.
    total += std::get<double>(a) * std::pow(x, power);
    power += m;
  }
  return finite_or_num(total);
}

// An omitted or blank second argument compares against 0. The comparison is exact, with no
// tolerance.
Value fn_delta(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(a, ev, args[0]);
  double b = 0;
  if (args.size() > 1 && !is_blank(args[1])) {
    NUMBER_OR_RETURN(v, ev, args[1]);
    b = v;
  }
  return a == b ? 1.0 : 0.0;
}

Value fn_gestep(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n, ev, args[0]);
  double step = 0;
  if (args.size() > 1 && !is_blank(args[1])) {
    NUMBER_OR_RETURN(v, ev, args[1]);
    step = v;
  }
  return n >= step ? 1.0 : 0.0;
}

// The bit functions take whole numbers from 0 below 2^48.
constexpr double bit_limit = 281474976710656.0;

// Accepts only exact whole numbers in range; a fraction is #NUM!, not truncated. A double holds
// every whole number below 2^53 exactly, so the cast loses nothing.
std::variant<std::uint64_t, CellError> bits_arg(Evaluator& ev, const Value& arg) {
  auto n = number_arg(ev, arg);
  if (auto* e = std::get_if<CellError>(&n)) return *e;
  const double d = std::get<double>(n);
  if (d < 0 || d >= bit_limit || d != std::trunc(d)) return CellError::Num;
  return static_cast<std::uint64_t>(d);
}

template <char Op>
Value fn_bit(Evaluator& ev, Args args) {
  auto a = bits_arg(ev, args[0]);
  if (auto* e = std::get_if<CellError>(&a)) return *e;
  auto b = bits_arg(ev, args[1]);
  if (auto* e = std::get_if<CellError>(&b)) return *e;
  const std::uint64_t x = std::get<std::uint64_t>(a), y = std::get<std::uint64_t>(b);
  // Op is fixed per instance and selects one of three operations: 5 and 3 give 1, 7 or 6 for AND,
  // OR and XOR.
  return static_cast<double>(Op == '&' ? x & y : Op == '|' ? x | y : x ^ y);
}

// BITLSHIFT and BITRSHIFT; a negative shift goes the other way.
template <bool Left>
Value fn_bitshift(Evaluator& ev, Args args) {
  auto a = bits_arg(ev, args[0]);
  if (auto* e = std::get_if<CellError>(&a)) return *e;
  NUMBER_OR_RETURN(shift0, ev, args[1]);
  // A right shift is a left shift with the sign turned, which is also how a negative count changes
  // direction.
  const double shift = std::trunc(shift0) * (Left ? 1 : -1);
  if (std::fabs(shift) > 53) return CellError::Num;
  // Shifting is done by multiplying with a power of two; the floor drops the bits pushed out on
  // the right. 13 shifted right by 2 is 3.25, so 3.
  return std::floor(static_cast<double>(std::get<std::uint64_t>(a)) * std::pow(2.0, shift));
}

Value fn_munit(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n0, ev, args[0]);
  const double n = std::trunc(n0);
  if (n < 1) return CellError::Value;
  // Allows up to 2000 rows. Testing the double first also keeps the cast to int32 below in range.
  if (n * n > 4e6) return CellError::NotImplemented;
  const auto size = static_cast<std::int32_t>(n);
  std::vector<Value> cells(static_cast<size_t>(size) * static_cast<size_t>(size), Value(0.0));
  // Cells lie row by row, so entry (i, i) is at i * size + i.
  for (std::int32_t i = 0; i < size; ++i) cells[static_cast<size_t>(i) * size + i] = 1.0;
  return make_array(size, size, std::move(cells));
}

// Euclid's algorithm on whole, non-negative doubles. 18 and 12 go to 12 and 6, then 6 and 0,
// giving 6. With b = 0 it returns a, so fn_gcd can start from 0.
double gcd2(double a, double b) {
  while (b > 0) {
    const double t = std::fmod(a, b);
    a = b;
    b = t;
  }
  return a;
}
Value fn_gcd(Evaluator& ev, Args args) {
  std::vector<double> nums;
  if (auto e = collect_numbers(ev, args, nums)) return *e;
  double g = 0;
  for (double n : nums) {
    if (n < 0) return CellError::Num;
    g = gcd2(std::trunc(n), g);
  }
  return g;
}
Value fn_lcm(Evaluator& ev, Args args) {
  std::vector<double> nums;
  if (auto e = collect_numbers(ev, args, nums)) return *e;
  double l = 1;
  for (double n : nums) {
    n = std::trunc(n);
    if (n < 0) return CellError::Num;
    // A zero settles the answer at once; numbers after it are not examined.
    if (n == 0) return 0.0;
    // Dividing before multiplying keeps the intermediate value small: 4 and 6 give 4 / 2 * 6 = 12.
    l = l / gcd2(l, n) * n;
  }
  return finite_or_num(l);
}

// Adapts a plain function of one double to a worksheet function. The wrappers below return NAN for
// an argument they refuse, and that becomes #NUM! here.
template <double (*F)(double)>
Value unary_math(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  const double r = F(x);
  if (std::isnan(r)) return CellError::Num;
  return finite_or_num(r);
}
double sin_(double x) { return angle_too_large(x) ? NAN : std::sin(x); }
double cos_(double x) { return angle_too_large(x) ? NAN : std::cos(x); }
double tan_(double x) { return angle_too_large(x) ? NAN : std::tan(x); }
double asin_(double x) { return std::asin(x); }
double acos_(double x) { return std::acos(x); }
double atan_(double x) { return std::atan(x); }
double sinh_(double x) { return std::sinh(x); }
double cosh_(double x) { return std::cosh(x); }
double tanh_(double x) { return std::tanh(x); }
double asinh_(double x) { return std::asinh(x); }
double acosh_(double x) { return std::acosh(x); }
// At 1 and -1 the result would be infinite, so the ends are refused along with everything outside.
double atanh_(double x) { return std::fabs(x) >= 1 ? NAN : std::atanh(x); }
// Subtracting from pi / 2 gives values between 0 and pi without a jump at 0: ACOT(-1) is 3/4 pi,
// where atan(1 / x) would give -pi / 4.
double acot_(double x) { return std::numbers::pi / 2 - std::atan(x); }
// The test admits only |x| above 1, so 1 / x is never a division by zero and lies inside the
// domain of atanh.
double acoth_(double x) { return std::fabs(x) <= 1 ? NAN : std::atanh(1 / x); }
double sech_(double x) { return 1 / std::cosh(x); }
double sec_(double x) { return angle_too_large(x) ? NAN : 1 / std::cos(x); }

// COT, CSC, COTH, CSCH: reciprocals that are #DIV/0! where their denominator is 0 (and #NUM! where the
// angle is too large to mean anything, as for TAN and SIN).
template <double (*F)(double)>
Value reciprocal_math(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  const double d = F(x);
  // A NAN from F does not equal 0, so a refused angle passes this test and reaches finite_or_num
  // as NAN.
  if (d == 0) return CellError::Div0;
  return finite_or_num(1 / d);
}
double degrees_(double x) { return x * 180.0 / std::numbers::pi; }
double radians_(double x) { return x * std::numbers::pi / 180.0; }

Value fn_atan2(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  NUMBER_OR_RETURN(y, ev, args[1]);
  if (x == 0 && y == 0) return CellError::Div0;
  // The worksheet order is x then y, the C library's is y then x. With x = 0 and y = 1 the result
  // is pi / 2.
  return std::atan2(y, x);
}

// Looks only at the outermost call of a cell's formula, so =SUBTOTAL(9,A1:A3) counts but the same
// call with +1 after it does not. A null cell is accepted and gives false.
bool is_subtotal_formula(const Cell* cell) {
  return cell && cell->formula && !cell->formula->parse_failed && cell->formula->root.kind == NodeKind::Call &&
         (cell->formula->root.text == "SUBTOTAL" || cell->formula->root.text == "AGGREGATE");
}

Value fn_subtotal(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(code, ev, args[0]);
  int c = static_cast<int>(code);
  // Codes 101 to 111 select the same functions as 1 to 11. The test below then guards the index
  // into names.
  if (c > 100) c -= 100;
  static const char* const names[] = {"AVERAGE", "COUNT",  "COUNTA", "MAX", "MIN", "PRODUCT",
                                      "STDEV",   "STDEVP", "SUM",    "VAR", "VARP"};
  if (c < 1 || c > 11) return CellError::Value;
  const FunctionInfo* f = find_function(names[c - 1]);
  if (!f) return CellError::NotImplemented;
  // Subtotals inside the range are left out so that a grand total does not count them twice. Rows that
  // are hidden or filtered out change the result in ways the engine does not follow: not worked out.
  std::vector<Value> values;
  for (const auto& arg : args.subspan(1)) {
    if (!is_area(arg)) {
      values.push_back(arg);
      continue;
    }
    const Area& area = std::get<Area>(arg);
    const Sheet& sheet = ev.workbook().sheets[area.sheet];
    // hidden_rows must be sorted. The search finds the first hidden row at or below the top of the
    // area: with rows 3 and 8 hidden, an area of rows 4 to 7 finds 8, past its bottom, and goes
    // on.
    const auto hidden = std::lower_bound(sheet.hidden_rows.begin(), sheet.hidden_rows.end(), area.top);
    if (hidden != sheet.hidden_rows.end() && *hidden <= area.bottom) return CellError::NotImplemented;
    ArrayPtr grid = ev.area_values(area);
    // Cells are blanked in a copy, so the grid handed out by the evaluator keeps its values.
    auto copy = std::make_shared<Array>(*grid);
    for (std::int32_t r = 0; r < copy->rows; ++r)
      for (std::int32_t col = 0; col < copy->cols; ++col)
        if (is_subtotal_formula(sheet.find(area.top + r, area.left + col)))
          copy->cells[static_cast<size_t>(r) * copy->cols + col] = Blank{};
    values.push_back(ArrayPtr(std::move(copy)));
  }
  return f->eager(ev, values);
}

// AGGREGATE: one of nineteen functions over ranges with chosen things left out. Options 0-3 leave out
// nested SUBTOTAL and AGGREGATE results, 1, 3, 5 and 7 hidden rows, 2, 3, 6 and 7 error values.
// Functions 1-13 take references; 14-19 take one array (or range) and a k.
Value fn_aggregate(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(code_n, ev, args[0]);
  NUMBER_OR_RETURN(options_n, ev, args[1]);
  const int code = static_cast<int>(code_n), options = static_cast<int>(options_n);
  if (code < 1 || code > 19 || options < 0 || options > 7) return CellError::Value;
  static const char* const names[] = {"AVERAGE",        "COUNT",        "COUNTA",         "MAX",         "MIN",
                                      "PRODUCT",        "STDEV.S",      "STDEV.P",        "SUM",         "VAR.S",
                                      "VAR.P",          "MEDIAN",       "MODE.SNGL",      "LARGE",       "SMALL",
                                      "PERCENTILE.INC", "QUARTILE.INC", "PERCENTILE.EXC", "QUARTILE.EXC"};
  const FunctionInfo* f = find_function(names[code - 1]);
  if (!f) return CellError::NotImplemented;
  // Decodes the option number: 3 skips all three kinds, 5 only hidden rows (5 % 4 is 1), 6 only
  // errors (6 % 4 is 2).
  const bool skip_nested = options <= 3, skip_hidden = options % 2 == 1, skip_errors = options % 4 >= 2;
  const bool takes_k = code >= 14;
  // These functions need exactly code, options, data and k. The check makes the later read of
  // args[3] valid.
  if (takes_k && args.size() != 4) return CellError::Value;
  const auto data = args.subspan(2, takes_k ? 1 : args.size() - 2);
  std::vector<Value> values;
  for (const auto& arg : data) {
    if (is_error(arg) && !takes_k) return std::get<CellError>(arg);
    if (!is_area(arg) && !is_array(arg)) {
      // Single values given where references belong: how they count is not worked out here.
      if (!takes_k) return CellError::NotImplemented;
      if (is_error(arg) && !skip_errors) return std::get<CellError>(arg);
      // A skipped error becomes a blank rather than being removed, so the function still receives
      // its data argument.
      values.push_back(is_error(arg) ? Value(Blank{}) : arg);
      continue;
    }
    if (is_array(arg) && !takes_k) return CellError::NotImplemented;
    auto copy = std::make_shared<Array>(*grid_arg(ev, arg));
    if (is_area(arg)) {
      const Area& area = std::get<Area>(arg);
      const Sheet& sheet = ev.workbook().sheets[area.sheet];
      const auto first_hidden = std::lower_bound(sheet.hidden_rows.begin(), sheet.hidden_rows.end(), area.top);
      const bool has_hidden = first_hidden != sheet.hidden_rows.end() && *first_hidden <= area.bottom;
      // Rows hidden by hand and rows filtered out count differently where hidden rows are kept; the
      // file does not tell them apart.
      if (has_hidden && !skip_hidden) return CellError::NotImplemented;
      for (std::int32_t r = 0; r < copy->rows; ++r) {
        // has_hidden spares the search for areas without hidden rows. Reaching this point with
        // hidden rows means the option asks for skipping them.
        const bool hidden =
            has_hidden && std::binary_search(sheet.hidden_rows.begin(), sheet.hidden_rows.end(), area.top + r);
        for (std::int32_t c = 0; c < copy->cols; ++c)
          if (hidden || (skip_nested && is_subtotal_formula(sheet.find(area.top + r, area.left + c))))
            copy->cells[static_cast<size_t>(r) * copy->cols + c] = Blank{};
      }
    }
    if (skip_errors)
      for (auto& v : copy->cells)
        if (is_error(v)) v = Blank{};
    values.push_back(ArrayPtr(std::move(copy)));
  }
  // k goes last because the functions called expect the data first and k second.
  if (takes_k) values.push_back(ev.scalar(args[3]));
  return f->eager(ev, values);
}

// ---- matrices ----

double number_at(const Array& m, std::int32_t r, std::int32_t c) { return std::get<double>(m.at(r, c)); }

// Products, inverses and determinants past this many rows are not worked out here.
constexpr std::int32_t largest_square = 200;

Value fn_mmult(Evaluator& ev, Args args) {
  auto a_r = matrix_arg(ev, args[0]);
  if (auto* e = std::get_if<CellError>(&a_r)) return *e;
  auto b_r = matrix_arg(ev, args[1]);
  if (auto* e = std::get_if<CellError>(&b_r)) return *e;
  const Array& a = *std::get<ArrayPtr>(a_r);
  const Array& b = *std::get<ArrayPtr>(b_r);
  if (a.cols != b.rows) return CellError::Value;
  // Counts the multiplications as a double, as the product of three int32 sizes could overflow.
  if (static_cast<double>(a.rows) * a.cols * b.cols > 1e8) return CellError::NotImplemented;
  std::vector<Value> out;
  out.reserve(static_cast<size_t>(a.rows) * static_cast<size_t>(b.cols));
  for (std::int32_t r = 0; r < a.rows; ++r)
    for (std::int32_t c = 0; c < b.cols; ++c) {
      double total = 0;
      // Entry (r, c) is row r of a times column c of b. Results are pushed row by row, the order
      // make_array receives them in.
      for (std::int32_t k = 0; k < a.cols; ++k) total += number_at(a, r, k) * number_at(b, k, c);
      out.push_back(finite_or_num(total));
    }
  return make_array(a.rows, b.cols, std::move(out));
}

// Gaussian elimination with partial pivoting on a square matrix: its determinant, and its inverse
// when asked for.
struct Elimination {
  double determinant = 1;
  // Filled only when an inverse was asked for and the matrix is not singular; otherwise empty.
  std::vector<double> inverse;
};

// Applies the same row operations to a and to inv, which starts as the identity; once a has become
// the identity, inv is the inverse. For rows (0, 2) and (3, 4) the swap gives -1, the pivots 3 and
// 2, so the determinant is -6.
Elimination eliminate(const Array& m, bool want_inverse) {
  const auto n = static_cast<size_t>(m.rows);
  std::vector<double> a(n * n), inv(want_inverse ? n * n : 0);
  for (size_t r = 0; r < n; ++r)
    for (size_t c = 0; c < n; ++c)
      a[r * n + c] = number_at(m, static_cast<std::int32_t>(r), static_cast<std::int32_t>(c));
  if (want_inverse)
    for (size_t i = 0; i < n; ++i) inv[i * n + i] = 1;
  Elimination result;
  for (size_t col = 0; col < n; ++col) {
    // Taking the largest absolute value in the column avoids dividing by a zero that a swap could
    // cure and limits the growth of rounding errors.
    size_t pivot = col;
    for (size_t r = col + 1; r < n; ++r)
      if (std::fabs(a[r * n + col]) > std::fabs(a[pivot * n + col])) pivot = r;
    // No usable pivot is left, so the matrix is singular: the determinant is 0 and the inverse
    // stays empty.
    if (a[pivot * n + col] == 0) {
      result.determinant = 0;
      return result;
    }
    if (pivot != col) {
      for (size_t c = 0; c < n; ++c) std::swap(a[pivot * n + c], a[col * n + c]);
      if (want_inverse)
        for (size_t c = 0; c < n; ++c) std::swap(inv[pivot * n + c], inv[col * n + c]);
      // Each swap of two rows flips the sign of the determinant.
      result.determinant = -result.determinant;
    }
    // Copied first because the loop below overwrites this very entry while it is still needed as
    // the divisor. f further down is copied for the same reason.
    const double p = a[col * n + col];
    result.determinant *= p;
    for (size_t c = 0; c < n; ++c) a[col * n + c] /= p;
    if (want_inverse)
      for (size_t c = 0; c < n; ++c) inv[col * n + c] /= p;
    // Clears the column above the pivot as well as below, so no separate back substitution is
    // needed.
    for (size_t r = 0; r < n; ++r) {
      if (r == col || a[r * n + col] == 0) continue;
      const double f = a[r * n + col];
      for (size_t c = 0; c < n; ++c) a[r * n + c] -= f * a[col * n + c];
      if (want_inverse)
        for (size_t c = 0; c < n; ++c) inv[r * n + c] -= f * inv[col * n + c];
    }
  }
  result.inverse = std::move(inv);
  return result;
}

template <bool Inverse>
Value square_matrix_function(Evaluator& ev, Args args) {
  auto m_r = matrix_arg(ev, args[0]);
  if (auto* e = std::get_if<CellError>(&m_r)) return *e;
  const Array& m = *std::get<ArrayPtr>(m_r);
  if (m.rows != m.cols) return CellError::Value;
  if (m.rows > largest_square) return CellError::NotImplemented;
  const Elimination e = eliminate(m, Inverse);
  if (!Inverse) return finite_or_num(e.determinant);
  // Must come before the array is built, as a singular matrix has an empty inverse. MDETERM has
  // already returned its 0 above.
  if (e.determinant == 0) return CellError::Num;
  std::vector<Value> out;
  out.reserve(e.inverse.size());
  for (double d : e.inverse) out.push_back(d);
  return make_array(m.rows, m.cols, std::move(out));
}

// BESSELJ, BESSELY, BESSELI, BESSELK of whole orders. J and Y come from the C library, whose cost grows
// with the order; orders beyond `max_bessel_order` (where J and I have long since fallen below the
// smallest double for any x that Y and K can take) are not worked out.
constexpr double max_bessel_order = 100000;

template <char Kind>
Value bessel(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  NUMBER_OR_RETURN(order0, ev, args[1]);
  const double order = std::trunc(order0);
  if (order < 0) return CellError::Num;
  if (order > max_bessel_order) return CellError::NotImplemented;
  // Safe to narrow only after the two range tests on order.
  const int n = static_cast<int>(order);
  switch (Kind) {
    case 'J': return finite_or_num(jn(n, x));
    case 'Y':
      if (x <= 0) return CellError::Num;
      return finite_or_num(yn(n, x));
    case 'I': {
      const double value = std::cyl_bessel_i(order, std::fabs(x));
      return finite_or_num(x < 0 && n % 2 == 1 ? -value : value);
    }
    default:
      if (x <= 0) return CellError::Num;
      return finite_or_num(std::cyl_bessel_k(order, x));
  }
}

}  // namespace

// Appends to the table without clearing it, so several groups can fill the same one. SUBTOTAL and
// AGGREGATE look their targets up by name through find_function, so renaming an entry such as SUM
// or PRODUCT also affects them.
void add_math_functions(std::vector<FunctionCode>& t) {
  t.push_back({"SUM", fn_sum});
  t.push_back({"PRODUCT", fn_product});
  t.push_back({"PERCENTOF", fn_percentof});
  t.push_back({"SUMSQ", fn_sumsq});
  t.push_back({"SUMIF", fn_sumif});
  t.push_back({"SUMIFS", fn_sumifs});
  t.push_back({"SUMPRODUCT", fn_sumproduct});
  t.push_back({"SUBTOTAL", fn_subtotal});
  t.push_back({"AGGREGATE", fn_aggregate});
  t.push_back({"GCD", fn_gcd});
  t.push_back({"LCM", fn_lcm});
  t.push_back({"ABS", fn_abs});
  t.push_back({"INT", fn_int});
  t.push_back({"TRUNC", fn_trunc});
  t.push_back({"ROUND", fn_round});
  t.push_back({"ROUNDUP", fn_roundup});
  t.push_back({"ROUNDDOWN", fn_rounddown});
  t.push_back({"MROUND", fn_mround});
  t.push_back({"CEILING", fn_ceiling});
  t.push_back({"CEILING.MATH", fn_ceiling_math});
  t.push_back({"FLOOR", fn_floor});
  t.push_back({"FLOOR.MATH", fn_floor_math});
  t.push_back({"MOD", fn_mod});
  t.push_back({"QUOTIENT", fn_quotient});
  t.push_back({"POWER", fn_power});
  t.push_back({"SQRT", fn_sqrt});
  t.push_back({"EXP", fn_exp});
  t.push_back({"LN", fn_ln});
  t.push_back({"LOG", fn_log});
  t.push_back({"LOG10", fn_log10});
  t.push_back({"PI", fn_pi});
  t.push_back({"RAND", fn_rand});
  t.push_back({"RANDBETWEEN", fn_randbetween});
  t.push_back({"SIGN", fn_sign});
  t.push_back({"EVEN", fn_even});
  t.push_back({"ODD", fn_odd});
  t.push_back({"FACT", fn_fact});
  t.push_back({"COMBIN", fn_combin});
  t.push_back({"COMBINA", fn_combina});
  t.push_back({"PERMUT", fn_permut});
  t.push_back({"PERMUTATIONA", fn_permutationa});
  t.push_back({"FACTDOUBLE", fn_factdouble});
  t.push_back({"MULTINOMIAL", fn_multinomial});
  t.push_back({"SQRTPI", fn_sqrtpi});
  t.push_back({"SUMX2MY2", sum_of_pairs<0>});
  t.push_back({"SUMX2PY2", sum_of_pairs<1>});
  t.push_back({"SUMXMY2", sum_of_pairs<2>});
  t.push_back({"SERIESSUM", fn_seriessum});
  t.push_back({"DELTA", fn_delta});
  t.push_back({"GESTEP", fn_gestep});
  t.push_back({"BITAND", fn_bit<'&'>});
  t.push_back({"BITOR", fn_bit<'|'>});
  t.push_back({"BITXOR", fn_bit<'^'>});
  t.push_back({"BITLSHIFT", fn_bitshift<true>});
  t.push_back({"BITRSHIFT", fn_bitshift<false>});
  t.push_back({"MUNIT", fn_munit});
  t.push_back({"ASINH", unary_math<asinh_>});
  t.push_back({"ACOSH", unary_math<acosh_>});
  t.push_back({"ATANH", unary_math<atanh_>});
  t.push_back({"ACOT", unary_math<acot_>});
  t.push_back({"ACOTH", unary_math<acoth_>});
  t.push_back({"SEC", unary_math<sec_>});
  t.push_back({"SECH", unary_math<sech_>});
  // The template argument is the denominator: COT is 1 / tan, CSC is 1 / sin.
  t.push_back({"COT", reciprocal_math<tan_>});
  t.push_back({"CSC", reciprocal_math<sin_>});
  t.push_back({"COTH", reciprocal_math<tanh_>});
  t.push_back({"CSCH", reciprocal_math<sinh_>});
  // These three names share the .MATH bodies, so the sign of their significance is ignored too.
  t.push_back({"CEILING.PRECISE", fn_ceiling_math});
  t.push_back({"ISO.CEILING", fn_ceiling_math});
  t.push_back({"FLOOR.PRECISE", fn_floor_math});
  t.push_back({"SIN", unary_math<sin_>});
  t.push_back({"COS", unary_math<cos_>});
  t.push_back({"TAN", unary_math<tan_>});
  t.push_back({"ASIN", unary_math<asin_>});
  t.push_back({"ACOS", unary_math<acos_>});
  t.push_back({"ATAN", unary_math<atan_>});
  t.push_back({"SINH", unary_math<sinh_>});
  t.push_back({"COSH", unary_math<cosh_>});
  t.push_back({"TANH", unary_math<tanh_>});
  t.push_back({"DEGREES", unary_math<degrees_>});
  t.push_back({"RADIANS", unary_math<radians_>});
  t.push_back({"ATAN2", fn_atan2});
  t.push_back({"MMULT", fn_mmult});
  t.push_back({"MINVERSE", square_matrix_function<true>});
  t.push_back({"MDETERM", square_matrix_function<false>});
  t.push_back({"BESSELJ", bessel<'J'>});
  t.push_back({"BESSELY", bessel<'Y'>});
  t.push_back({"BESSELI", bessel<'I'>});
  t.push_back({"BESSELK", bessel<'K'>});
}

}  // namespace formula
