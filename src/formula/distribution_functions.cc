/*
 * Evaluates statistical worksheet functions: densities, cumulative distributions, inverses and
 * significance tests. Each worksheet function reads its arguments through macros that can return
 * an error early, checks their domain, and then computes in double precision. The cumulative forms
 * rest mainly on erfc, the incomplete gamma function and the incomplete beta function, and the
 * inverses without a direct approximation bisect one of those. A kernel that fails to converge
 * yields NaN, which travels up to result() and becomes a "not implemented" cell error. The
 * functions keep no state of their own between calls; add_distribution_functions pairs them with
 * worksheet names.
 */
#include "formula/distribution_functions.h"

#include <cmath>
#include <numbers>
#include <optional>
#include <variant>
#include <vector>

#include "formula/evaluator.h"
#include "formula/function_arguments.h"

namespace formula {

namespace {

using Args = std::span<const Value>;

// The series and continued fractions need about the square root of their parameters in steps; past
// this many the result is not trusted and the function answers "not worked out" (NaN here).
constexpr int max_iterations = 200000;
// Replaces a denominator that comes too close to zero in the continued fractions, so the next
// reciprocal stays finite.
constexpr double tiny = 1e-300;
// The nearest double below 1 is about 1.1e-16 away, so the continued fractions stop only when a
// factor rounds to exactly 1. The gamma series instead compares its last term with this share of
// the sum.
constexpr double epsilon = 1e-16;

// ---- special functions ----

// Regularized lower incomplete gamma P(a, x): a series below a+1, a continued fraction above.
double gamma_p(double a, double x) {
  // Zero is answered here because the logarithm below would be infinite.
  if (x <= 0) return 0;
  // Holds x^a * e^-x / Gamma(a) as a logarithm, since Gamma(a) alone overflows a double once a
  // passes about 171.
  const double log_front = a * std::log(x) - x - std::lgamma(a);
  // Below a + 1 the ratio x / (a + n) is under 1 from the first step, so the terms shrink at once.
  if (x < a + 1) {
    // For a = 1 and x = 1 the terms run 1, 1/2, 1/6 and so on, summing to e - 1; scaled by e^-1
    // this gives about 0.632.
    double term = 1 / a, sum = term;
    for (int n = 1;; ++n) {
      if (n == max_iterations) return NAN;
      term *= x / (a + n);
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * epsilon) break;
    }
    return sum * std::exp(log_front);
  }
  // Modified Lentz evaluation: c and d track ratios of successive numerators and denominators, and
  // h is the running product. The huge starting c stands for an infinite first ratio.
  double b = x + 1 - a, c = 1 / tiny, d = 1 / b, h = d;
  for (int i = 1;; ++i) {
    if (i == max_iterations) return NAN;
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1) < epsilon) break;
  }
  // The fraction gives the upper tail Q(a, x), so the lower tail is its complement.
  return 1 - std::exp(log_front) * h;
}

// Evaluates by Lentz's method the fraction that beta_i scales. Each pass folds in two
// coefficients, and convergence is tested after the second. It converges fast while x is at most
// about (a + 1) / (a + b + 2), which beta_i arranges by swapping its arguments.
double beta_continued_fraction(double a, double b, double x) {
  const double qab = a + b, qap = a + 1, qam = a - 1;
  double c = 1, d = 1 - qab * x / qap;
  if (std::fabs(d) < tiny) d = tiny;
  d = 1 / d;
  double h = d;
  for (int m = 1;; ++m) {
    if (m == max_iterations) return NAN;
    const double m2 = 2.0 * m;
    // The even-numbered coefficient of the fraction; the odd-numbered one follows once h has
    // absorbed this one.
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1 + aa * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = 1 + aa / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1 + aa * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = 1 + aa / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1 / d;
    const double delta = d * c;
    h *= delta;
    if (std::fabs(delta - 1) < epsilon) break;
  }
  return h;
}

// Regularized incomplete beta I_x(a, b).
double beta_i(double a, double b, double x) {
  // Both ends are answered directly, because one of the two logarithms in the front factor is
  // infinite there.
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  // x^a * (1 - x)^b / B(a, b), built from logarithms so that large parameters do not overflow;
  // log1p keeps the digits of 1 - x when x is small.
  const double front =
      std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
  // Past the threshold the identity I_x(a, b) = 1 - I_(1-x)(b, a) moves the work to the fast side.
  // With a = b = 2 the threshold is 0.5, so x = 0.7 is computed as 1 - 0.216 = 0.784.
  if (x < (a + 1) / (a + b + 2)) return front * beta_continued_fraction(a, b, x) / a;
  return 1 - front * beta_continued_fraction(b, a, 1 - x) / b;
}

// Using erfc rather than 1 + erf keeps the digits of the far lower tail: z = -10 gives about
// 7.6e-24 instead of rounding to 0.
double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::numbers::sqrt2); }
double normal_pdf(double z) { return std::exp(-z * z / 2) / std::sqrt(2 * std::numbers::pi); }

// The inverse standard normal: a rational first guess, then Halley steps on the exact distribution.
double normal_inverse(double p) {
  // Coefficients, highest power first: a over b serves the centre and c over d serves both tails.
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01, -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00};
  double x;
  // The tails use sqrt(-2 log p) as their variable, since the quantile grows roughly that way. p
  // must lie strictly between 0 and 1, because either end makes a logarithm infinite.
  if (p < 0.02425) {
    const double q = std::sqrt(-2 * std::log(p));
    x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  } else if (p <= 1 - 0.02425) {
    const double q = p - 0.5, r = q * q;
    x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
  } else {
    // Mirrors the lower tail with 1 - p in place of p and the sign reversed.
    const double q = std::sqrt(-2 * std::log1p(-p));
    x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
        ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
  }
  // u is the error divided by the density, which is the Newton step. Dividing by 1 + x * u / 2
  // adds the curvature term, as the normal density's slope is -x times the density. The three
  // rounds are fixed, with no convergence test.
  for (int i = 0; i < 3; ++i) {
    const double e = normal_cdf(x) - p;
    const double u = e * std::sqrt(2 * std::numbers::pi) * std::exp(x * x / 2);
    x -= u / (1 + x * u / 2);
  }
  return x;
}

// The x where an increasing distribution function reaches p, by bisection between lo and hi (hi grows
// until it is past p); none when p is not reached.
template <typename Cdf>
std::optional<double> invert(Cdf cdf, double p, double lo, double hi) {
  // hi must start positive, or doubling could not move it. Each old hi is known to lie below p and
  // so becomes lo: for a t quantile of 12.7 starting from 0 and 1, the bracket ends as 8 to 16.
  // From 1, the cap of 1100 doublings reaches past the largest double.
  for (int i = 0; i < 1100 && cdf(hi) < p; ++i) {
    lo = hi;
    hi *= 2;
  }
  if (cdf(hi) < p) return std::nullopt;
  // Neighbouring doubles of normal size differ by more than 1e-16 of their value, so the search
  // usually ends at the midpoint check below. The high cap leaves room for answers very near zero,
  // which take many halvings.
  for (int i = 0; i < 2000 && hi - lo > std::fabs(hi) * 1e-16; ++i) {
    // Written this way because lo + hi could overflow for very large bounds.
    const double mid = lo + (hi - lo) / 2;
    // No double is left between the ends, so further halving could not narrow the bracket.
    if (mid <= lo || mid >= hi) break;
    const double at = cdf(mid);
    // The optional returned here holds a NaN, which inverse_result reports as not worked out; an
    // empty optional would be reported as #NUM!.
    if (std::isnan(at)) return NAN;
    if (at < p) lo = mid;
    else
      hi = mid;
  }
  return lo + (hi - lo) / 2;
}

// The incomplete beta value is the mass beyond |t| on both sides, and half of it is one tail. For
// df = 1 and t = 1 it is 0.5, so the tail is 0.25 and the result 0.75. Callers that want an upper
// tail pass -t, which returns the small tail without subtracting from 1.
double t_cdf(double t, double df) {
  const double tail = 0.5 * beta_i(df / 2, 0.5, df / (df + t * t));
  return t > 0 ? 1 - tail : tail;
}
// The two gamma functions are divided as logarithms, since each would overflow for large df
// although their ratio is moderate.
double t_pdf(double t, double df) {
  return std::exp(std::lgamma((df + 1) / 2) - std::lgamma(df / 2) - (df + 1) / 2 * std::log1p(t * t / df)) /
         std::sqrt(df * std::numbers::pi);
}
// A chi-squared variable with df degrees of freedom is a gamma variable of shape df / 2 and scale
// 2.
double chisq_cdf(double x, double df) { return gamma_p(df / 2, x / 2); }
// Maps x from the half line onto 0..1 for the beta function: with d1 = d2 = 2 and x = 1 the point
// is 0.5 and so is the result.
double f_cdf(double x, double d1, double d2) { return x <= 0 ? 0 : beta_i(d1 / 2, d2 / 2, d1 * x / (d1 * x + d2)); }

// ---- arguments ----

#define OPTIONAL_BOOL(var, ev, args, index, fallback)          \
  bool var = fallback;                                         \
  if (args.size() > index && !is_blank(args[index])) {         \
    auto var##_b = bool_arg(ev, args[index]);                  \
    if (auto* e = std::get_if<CellError>(&var##_b)) return *e; \
    var = std::get<bool>(var##_b);                             \
  }

// Degrees of freedom are whole numbers from 1; more than 10^10 is #NUM!.
#define DEGREES_OR_RETURN(var, ev, arg)     \
  NUMBER_OR_RETURN(var##_raw, ev, arg);     \
  const double var = std::trunc(var##_raw); \
  if (var < 1 || var > 1e10) return CellError::Num;

// Both ends are refused because the normal and t quantiles behind the functions using this macro
// are infinite at 0 and 1.
#define PROBABILITY_OR_RETURN(var, ev, arg) \
  NUMBER_OR_RETURN(var, ev, arg);           \
  if (var <= 0 || var >= 1) return CellError::Num;

// NaN is what a series that did not settle gives: not worked out, rather than a doubtful number.
Value result(double v) { return std::isnan(v) ? Value(CellError::NotImplemented) : finite_or_num(v); }
// An empty optional means the search never reached the probability, which is a #NUM!; a held NaN
// goes through result() and becomes the not-implemented error.
Value inverse_result(const std::optional<double>& v) { return v ? result(*v) : Value(CellError::Num); }

// ---- normal family ----

Value fn_norm_dist(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  NUMBER_OR_RETURN(mean, ev, args[1]);
  NUMBER_OR_RETURN(sd, ev, args[2]);
  // Without the flag this function returns the density, unlike NORM.S.DIST below.
  OPTIONAL_BOOL(cumulative, ev, args, 3, false);
  if (sd <= 0) return CellError::Num;
  const double z = (x - mean) / sd;
  // A density in z must be divided by sd to become a density in x; a cumulative probability needs
  // no such scaling.
  return result(cumulative ? normal_cdf(z) : normal_pdf(z) / sd);
}

Value fn_norm_s_dist(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(z, ev, args[0]);
  // Defaults to cumulative, so NORMSDIST, registered to this same function, gives the distribution
  // when called with z alone.
  OPTIONAL_BOOL(cumulative, ev, args, 1, true);
  return result(cumulative ? normal_cdf(z) : normal_pdf(z));
}

Value fn_norm_inv(Evaluator& ev, Args args) {
  PROBABILITY_OR_RETURN(p, ev, args[0]);
  NUMBER_OR_RETURN(mean, ev, args[1]);
  NUMBER_OR_RETURN(sd, ev, args[2]);
  if (sd <= 0) return CellError::Num;
  return result(mean + sd * normal_inverse(p));
}

Value fn_norm_s_inv(Evaluator& ev, Args args) {
  PROBABILITY_OR_RETURN(p, ev, args[0]);
  return result(normal_inverse(p));
}

Value fn_standardize(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  NUMBER_OR_RETURN(mean, ev, args[1]);
  NUMBER_OR_RETURN(sd, ev, args[2]);
  if (sd <= 0) return CellError::Num;
  return result((x - mean) / sd);
}

Value fn_lognorm_dist(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  NUMBER_OR_RETURN(mean, ev, args[1]);
  NUMBER_OR_RETURN(sd, ev, args[2]);
  OPTIONAL_BOOL(cumulative, ev, args, 3, true);
  if (x <= 0 || sd <= 0) return CellError::Num;
  const double z = (std::log(x) - mean) / sd;
  // The derivative of (log x - mean) / sd is 1 / (x * sd), hence the extra factor on the density.
  return result(cumulative ? normal_cdf(z) : normal_pdf(z) / (x * sd));
}

Value fn_lognorm_inv(Evaluator& ev, Args args) {
  PROBABILITY_OR_RETURN(p, ev, args[0]);
  NUMBER_OR_RETURN(mean, ev, args[1]);
  NUMBER_OR_RETURN(sd, ev, args[2]);
  if (sd <= 0) return CellError::Num;
  // mean and sd describe log x, so the normal quantile is scaled first and then exponentiated.
  return result(std::exp(mean + sd * normal_inverse(p)));
}

Value fn_confidence_norm(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(alpha, ev, args[0]);
  NUMBER_OR_RETURN(sd, ev, args[1]);
  NUMBER_OR_RETURN(n0, ev, args[2]);
  const double n = std::trunc(n0);
  if (alpha <= 0 || alpha >= 1 || sd <= 0 || n < 1) return CellError::Num;
  // Half the width of a two-sided interval, so alpha is split between the tails. alpha = 0.05
  // takes the quantile at 0.975, about 1.96; with sd = 2.5 and n = 50 the result is about 0.693.
  return result(normal_inverse(1 - alpha / 2) * sd / std::sqrt(n));
}

Value fn_confidence_t(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(alpha, ev, args[0]);
  NUMBER_OR_RETURN(sd, ev, args[1]);
  NUMBER_OR_RETURN(n0, ev, args[2]);
  const double n = std::trunc(n0);
  if (alpha <= 0 || alpha >= 1 || sd <= 0 || n < 1) return CellError::Num;
  // One observation leaves zero degrees of freedom, which t_cdf cannot use.
  if (n == 1) return CellError::Div0;
  const double df = n - 1;
  // alpha is below 1, so the target is at least one half and the quantile is not negative; the
  // search can therefore start at 0.
  const auto t = invert([&](double x) { return t_cdf(x, df); }, 1 - alpha / 2, 0, 1);
  if (!t) return CellError::Num;
  return result(*t * sd / std::sqrt(n));
}

// ---- discrete and gamma families ----

Value fn_expon_dist(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  NUMBER_OR_RETURN(lambda, ev, args[1]);
  OPTIONAL_BOOL(cumulative, ev, args, 2, false);
  if (x < 0 || lambda <= 0) return CellError::Num;
  // expm1 keeps the digits of small probabilities: for lambda * x = 1e-20, computing 1 - exp would
  // give 0.
  return result(cumulative ? -std::expm1(-lambda * x) : lambda * std::exp(-lambda * x));
}

Value fn_poisson_dist(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x0, ev, args[0]);
  NUMBER_OR_RETURN(mean, ev, args[1]);
  OPTIONAL_BOOL(cumulative, ev, args, 2, false);
  const double x = std::trunc(x0);
  if (x < 0 || mean < 0) return CellError::Num;
  // With mean 0 all the mass sits on 0. This must come before the density, which takes the
  // logarithm of the mean.
  if (mean == 0) return x == 0 || cumulative ? 1.0 : 0.0;
  // The chance of at most x events is the upper gamma tail at x + 1: for x = 0 and mean = 1 it is
  // 1 - 0.632 = 0.368, or e^-1.
  if (cumulative) return result(1 - gamma_p(x + 1, mean));
  return result(std::exp(x * std::log(mean) - mean - std::lgamma(x + 1)));
}

Value fn_binom_dist(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(s0, ev, args[0]);
  NUMBER_OR_RETURN(n0, ev, args[1]);
  NUMBER_OR_RETURN(p, ev, args[2]);
  OPTIONAL_BOOL(cumulative, ev, args, 3, false);
  const double s = std::trunc(s0), n = std::trunc(n0);
  if (s < 0 || n < 0 || s > n || p < 0 || p > 1) return CellError::Num;
  if (cumulative) {
    // s == n is settled first because it would give beta_i a zero parameter, and because the
    // answer is 1 even when p is 1.
    if (s == n || p == 0) return 1.0;
    if (p == 1) return 0.0;
    // P(X <= s) equals I_(1-p)(n - s, s + 1). With n = 2, s = 1 and p = 0.5 this is I_0.5(1, 2) =
    // 0.75.
    return result(beta_i(n - s, s + 1, 1 - p));
  }
  // A certain outcome puts all the mass on 0 or n; the logarithmic form further down would meet
  // log 0.
  if (p == 0) return s == 0 ? 1.0 : 0.0;
  if (p == 1) return s == n ? 1.0 : 0.0;
  // The largest coefficient at this limit, 1000 choose 500, is about 2.7e299 and still fits in a
  // double.
  if (n <= 1000) {
    // The exact coefficient keeps small cases free of the logarithms' last-digit noise.
    const double k = std::min(s, n - s);
    double ways = 1;
    // After step i, ways is the coefficient of n - k + i over i, so each division comes out whole
    // while the product is exactly representable. For n = 5 and s = 2 it goes 4, then 4 * 5 / 2 =
    // 10.
    for (double i = 1; i <= k; ++i) ways = ways * (n - k + i) / i;
    return result(ways * std::pow(p, s) * std::pow(1 - p, n - s));
  }
  return result(std::exp(std::lgamma(n + 1) - std::lgamma(s + 1) - std::lgamma(n - s + 1) + s * std::log(p) +
                         (n - s) * std::log1p(-p)));
}

// BINOM.DIST.RANGE: the probability of between s and s2 successes. The two tails left out are each
// taken from the incomplete beta function, so a range far out in one tail keeps its digits instead
// of being the difference of two numbers near one.
Value fn_binom_dist_range(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n0, ev, args[0]);
  NUMBER_OR_RETURN(p, ev, args[1]);
  NUMBER_OR_RETURN(s0, ev, args[2]);
  // Without an upper bound the range shrinks to the single count s.
  double s2_0 = s0;
  if (args.size() > 3 && !is_blank(args[3])) {
    NUMBER_OR_RETURN(v, ev, args[3]);
    s2_0 = v;
  }
  const double n = std::trunc(n0), s = std::trunc(s0), s2 = std::trunc(s2_0);
  if (n < 0 || p < 0 || p > 1 || s < 0 || s > n || s2 < s || s2 > n) return CellError::Num;
  // With p at 0 or 1 one count is certain, so the answer depends only on whether the range
  // contains it.
  if (p == 0 || p == 1) {
    const double certain = p == 0 ? 0 : n;
    return s <= certain && certain <= s2 ? 1.0 : 0.0;
  }
  // P(X <= k) and P(X >= k) through the regularized incomplete beta function.
  auto at_most = [&](double k) { return k < 0 ? 0.0 : k >= n ? 1.0 : beta_i(n - k, k + 1, 1 - p); };
  // Counts at or beyond the ends are answered directly, since k = 0 or k = n + 1 would give beta_i
  // a zero parameter.
  auto at_least = [&](double k) { return k <= 0 ? 1.0 : k > n ? 0.0 : beta_i(k, n - k + 1, p); };
  const double below = at_most(s - 1), above = at_least(s2 + 1);
  // Neither outside tail holds half the mass, so the range is what remains after removing both.
  if (below < 0.5 && above < 0.5) return result(1 - below - above);
  // The range lies in the upper half, so two upper tails are subtracted. For n = 10, p = 0.5 and 9
  // to 10 successes, that is 11/1024 - 0, about 0.0107. The last case does the same with lower
  // tails.
  if (below >= 0.5) return result(at_least(s) - above);
  return result(at_most(s2) - below);
}

Value fn_gamma(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  // Gamma has poles at 0 and the negative whole numbers; other negative arguments are valid.
  if (x <= 0 && x == std::trunc(x)) return CellError::Num;
  return result(std::tgamma(x));
}

Value fn_gammaln(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  // lgamma works on the absolute value of Gamma, so without this check a negative x could give a
  // number where no real logarithm exists.
  if (x <= 0) return CellError::Num;
  return result(std::lgamma(x));
}

Value fn_gamma_dist(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  NUMBER_OR_RETURN(alpha, ev, args[1]);
  NUMBER_OR_RETURN(beta, ev, args[2]);
  OPTIONAL_BOOL(cumulative, ev, args, 3, false);
  if (x < 0 || alpha <= 0 || beta <= 0) return CellError::Num;
  if (cumulative) return result(gamma_p(alpha, x / beta));
  // The general formula takes log x, so zero is settled by its limit: 1 / beta for alpha = 1,
  // infinite and therefore #NUM! below that, and 0 above.
  if (x == 0) return alpha == 1 ? result(1 / beta) : (alpha < 1 ? Value(CellError::Num) : Value(0.0));
  return result(std::exp((alpha - 1) * std::log(x) - x / beta - alpha * std::log(beta) - std::lgamma(alpha)));
}

Value fn_gamma_inv(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(p, ev, args[0]);
  NUMBER_OR_RETURN(alpha, ev, args[1]);
  NUMBER_OR_RETURN(beta, ev, args[2]);
  if (p < 0 || p >= 1 || alpha <= 0 || beta <= 0) return CellError::Num;
  if (p == 0) return 0.0;
  // The first upper bound is the distribution's mean plus one, which stays positive even when
  // alpha * beta is tiny.
  return inverse_result(invert([&](double x) { return gamma_p(alpha, x / beta); }, p, 0, alpha * beta + 1));
}

// ---- t, chi-squared and F ----

Value fn_t_dist(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  DEGREES_OR_RETURN(df, ev, args[1]);
  OPTIONAL_BOOL(cumulative, ev, args, 2, false);
  return result(cumulative ? t_cdf(x, df) : t_pdf(x, df));
}

Value fn_t_dist_rt(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  DEGREES_OR_RETURN(df, ev, args[1]);
  // By symmetry the area right of x equals the area left of -x, which avoids subtracting from 1
  // when x is positive.
  return result(t_cdf(-x, df));
}

Value fn_t_dist_2t(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  DEGREES_OR_RETURN(df, ev, args[1]);
  if (x < 0) return CellError::Num;
  return result(2 * t_cdf(-x, df));
}

// TDIST(x, df, tails): the right tail, or both.
Value fn_tdist(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  DEGREES_OR_RETURN(df, ev, args[1]);
  NUMBER_OR_RETURN(tails0, ev, args[2]);
  const double tails = std::trunc(tails0);
  if (x < 0 || (tails != 1 && tails != 2)) return CellError::Num;
  // tails is exactly 1 or 2 here, so it doubles as the multiplier for the symmetric tail.
  return result(tails * t_cdf(-x, df));
}

// invert only searches upward from 0, so probabilities below one half are solved at 1 - p and
// negated: p = 0.25 with df = 1 finds about 1 and returns about -1.
std::optional<double> t_inverse(double p, double df) {
  if (p == 0.5) return 0.0;
  if (p < 0.5) {
    auto upper = invert([&](double x) { return t_cdf(x, df); }, 1 - p, 0, 1);
    if (!upper) return std::nullopt;
    return -*upper;
  }
  return invert([&](double x) { return t_cdf(x, df); }, p, 0, 1);
}

Value fn_t_inv(Evaluator& ev, Args args) {
  PROBABILITY_OR_RETURN(p, ev, args[0]);
  DEGREES_OR_RETURN(df, ev, args[1]);
  return inverse_result(t_inverse(p, df));
}

Value fn_t_inv_2t(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(p, ev, args[0]);
  DEGREES_OR_RETURN(df, ev, args[1]);
  if (p <= 0 || p > 1) return CellError::Num;
  // p is shared by both tails, so 0.05 looks up 0.975. p = 1 looks up 0.5 and gives 0.
  return inverse_result(t_inverse(1 - p / 2, df));
}

Value fn_chisq_dist(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  DEGREES_OR_RETURN(df, ev, args[1]);
  OPTIONAL_BOOL(cumulative, ev, args, 2, false);
  if (x < 0) return CellError::Num;
  if (cumulative) return result(chisq_cdf(x, df));
  // Limits of the density at zero: one half for df = 2, infinite for df = 1, and 0 for more
  // degrees of freedom.
  if (x == 0) return df == 2 ? 0.5 : (df < 2 ? Value(CellError::Num) : Value(0.0));
  const double k = df / 2;
  return result(std::exp((k - 1) * std::log(x) - x / 2 - k * std::log(2.0) - std::lgamma(k)));
}

Value fn_chisq_dist_rt(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  DEGREES_OR_RETURN(df, ev, args[1]);
  if (x < 0) return CellError::Num;
  return result(1 - chisq_cdf(x, df));
}

Value fn_chisq_inv(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(p, ev, args[0]);
  DEGREES_OR_RETURN(df, ev, args[1]);
  if (p < 0 || p >= 1) return CellError::Num;
  if (p == 0) return 0.0;
  // df is the mean of the distribution, so starting just above it usually needs few doublings.
  return inverse_result(invert([&](double x) { return chisq_cdf(x, df); }, p, 0, df + 1));
}

Value fn_chisq_inv_rt(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(p, ev, args[0]);
  DEGREES_OR_RETURN(df, ev, args[1]);
  if (p <= 0 || p > 1) return CellError::Num;
  // The whole mass lies to the right of 0, so that is the answer without a search.
  if (p == 1) return 0.0;
  return inverse_result(invert([&](double x) { return chisq_cdf(x, df); }, 1 - p, 0, df + 1));
}

Value fn_f_dist(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  DEGREES_OR_RETURN(d1, ev, args[1]);
  DEGREES_OR_RETURN(d2, ev, args[2]);
  OPTIONAL_BOOL(cumulative, ev, args, 3, false);
  if (x < 0) return CellError::Num;
  if (cumulative) return result(f_cdf(x, d1, d2));
  // As x falls to 0 the density tends to 1 for d1 = 2, to infinity for d1 = 1, and to 0 for larger
  // d1.
  if (x == 0) return d1 == 2 ? 1.0 : (d1 < 2 ? Value(CellError::Num) : Value(0.0));
  // The density is assembled as a logarithm so that large degrees of freedom do not overflow the
  // gamma functions or the powers.
  const double log_pdf = std::lgamma((d1 + d2) / 2) - std::lgamma(d1 / 2) - std::lgamma(d2 / 2) +
                         d1 / 2 * std::log(d1 / d2) + (d1 / 2 - 1) * std::log(x) -
                         (d1 + d2) / 2 * std::log1p(d1 * x / d2);
  return result(std::exp(log_pdf));
}

Value fn_f_dist_rt(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  DEGREES_OR_RETURN(d1, ev, args[1]);
  DEGREES_OR_RETURN(d2, ev, args[2]);
  if (x < 0) return CellError::Num;
  return result(1 - f_cdf(x, d1, d2));
}

// The tail is a template argument, so each instance has the plain signature that the registration
// table takes.
template <bool RightTail>
Value fn_f_inv(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(p, ev, args[0]);
  DEGREES_OR_RETURN(d1, ev, args[1]);
  DEGREES_OR_RETURN(d2, ev, args[2]);
  // p = 1 is refused only for the left tail, where the quantile is infinite; for the right tail it
  // leads to a target of 0 and the answer 0.
  if (p <= 0 || p > 1 || (!RightTail && p == 1)) return CellError::Num;
  const double target = RightTail ? 1 - p : p;
  if (target == 0) return 0.0;
  return inverse_result(invert([&](double x) { return f_cdf(x, d1, d2); }, target, 0, 1));
}

// ---- error function, Fisher, Weibull, beta ----

Value fn_erf(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(lower, ev, args[0]);
  // With one bound the integral runs from 0 to it; with two it runs from the first to the second.
  if (args.size() < 2 || is_blank(args[1])) return result(std::erf(lower));
  NUMBER_OR_RETURN(upper, ev, args[1]);
  return result(std::erf(upper) - std::erf(lower));
}

Value fn_erfc(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  return result(std::erfc(x));
}

Value fn_fisher(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  // atanh is infinite at -1 and 1 and undefined beyond them.
  if (x <= -1 || x >= 1) return CellError::Num;
  return result(std::atanh(x));
}

Value fn_fisherinv(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(y, ev, args[0]);
  return result(std::tanh(y));
}

Value fn_gauss(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(z, ev, args[0]);
  // The normal mass between 0 and z, equal to normal_cdf(z) - 0.5 but without a subtraction that
  // would lose digits near zero. z = 1 gives about 0.3413.
  return result(std::erf(z / std::numbers::sqrt2) / 2);
}

Value fn_phi(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(z, ev, args[0]);
  return result(normal_pdf(z));
}

Value fn_weibull_dist(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  NUMBER_OR_RETURN(alpha, ev, args[1]);
  NUMBER_OR_RETURN(beta, ev, args[2]);
  OPTIONAL_BOOL(cumulative, ev, args, 3, false);
  if (x < 0 || alpha <= 0 || beta <= 0) return CellError::Num;
  const double power = std::pow(x / beta, alpha);
  // Equals 1 - exp(-power), written with expm1 so that small probabilities keep their digits.
  if (cumulative) return result(-std::expm1(-power));
  return result(alpha / beta * std::pow(x / beta, alpha - 1) * std::exp(-power));
}

// BETA.DIST over [A, B] (0 and 1 by default); BETADIST is its cumulative form with the bounds third.
Value beta_dist(Evaluator& ev, Args args, bool cumulative, size_t bounds_at) {
  // bounds_at is the index of the lower bound and the upper bound follows it; each may be omitted
  // or blank independently.
  NUMBER_OR_RETURN(x, ev, args[0]);
  NUMBER_OR_RETURN(alpha, ev, args[1]);
  NUMBER_OR_RETURN(beta, ev, args[2]);
  double low = 0, high = 1;
  if (args.size() > bounds_at && !is_blank(args[bounds_at])) {
    NUMBER_OR_RETURN(a, ev, args[bounds_at]);
    low = a;
  }
  if (args.size() > bounds_at + 1 && !is_blank(args[bounds_at + 1])) {
    NUMBER_OR_RETURN(b, ev, args[bounds_at + 1]);
    high = b;
  }
  if (alpha <= 0 || beta <= 0 || low >= high || x < low || x > high) return CellError::Num;
  const double z = (x - low) / (high - low);
  if (cumulative) return result(beta_i(alpha, beta, z));
  // With a parameter below 1 the density is infinite at the matching end of the interval.
  if ((z == 0 && alpha < 1) || (z == 1 && beta < 1)) return CellError::Num;
  const double log_b = std::lgamma(alpha) + std::lgamma(beta) - std::lgamma(alpha + beta);
  const double density = (alpha == 1 ? 1 : std::pow(z, alpha - 1)) * (beta == 1 ? 1 : std::pow(1 - z, beta - 1));
  // Dividing by the width turns a density over 0..1 into one over the real interval. For x = 2 on
  // 1 to 3 with alpha = beta = 2, z is 0.5 and the result is 1.5 / 2 = 0.75.
  return result(density * std::exp(-log_b) / (high - low));
}

Value fn_beta_dist(Evaluator& ev, Args args) {
  // The flag is required here and is read before x, so an error in it is returned ahead of errors
  // in the other arguments.
  auto cumulative = bool_arg(ev, args[3]);
  if (auto* e = std::get_if<CellError>(&cumulative)) return *e;
  return beta_dist(ev, args, std::get<bool>(cumulative), 4);
}

Value fn_betadist(Evaluator& ev, Args args) { return beta_dist(ev, args, true, 3); }

Value fn_beta_inv(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(p, ev, args[0]);
  NUMBER_OR_RETURN(alpha, ev, args[1]);
  NUMBER_OR_RETURN(beta, ev, args[2]);
  double low = 0, high = 1;
  if (args.size() > 3 && !is_blank(args[3])) {
    NUMBER_OR_RETURN(a, ev, args[3]);
    low = a;
  }
  if (args.size() > 4 && !is_blank(args[4])) {
    NUMBER_OR_RETURN(b, ev, args[4]);
    high = b;
  }
  if (p <= 0 || p > 1 || alpha <= 0 || beta <= 0 || low >= high) return CellError::Num;
  if (p == 1) return high;
  // beta_i is 1 at the upper end and p is below 1, so the bracket stays within 0..1; the quantile
  // is mapped onto the caller's bounds afterwards.
  const auto z = invert([&](double v) { return beta_i(alpha, beta, v); }, p, 0, 1);
  if (!z) return CellError::Num;
  return result(low + *z * (high - low));
}

// ---- discrete distributions ----

double log_choose(double n, double k) { return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1); }

// Cumulative sums over more terms than this are not worked out.
constexpr double max_terms = 1e6;

Value fn_hypgeom_dist(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(k0, ev, args[0]);
  NUMBER_OR_RETURN(n0, ev, args[1]);
  NUMBER_OR_RETURN(successes0, ev, args[2]);
  NUMBER_OR_RETURN(population0, ev, args[3]);
  OPTIONAL_BOOL(cumulative, ev, args, 4, false);
  const double k = std::trunc(k0), n = std::trunc(n0), successes = std::trunc(successes0),
               population = std::trunc(population0);
  if (population <= 0 || n <= 0 || n > population || successes <= 0 || successes > population) return CellError::Num;
  // When the draw exceeds the number of non-successes, some successes are forced: 5 drawn from 10
  // with 7 successes must include at least 5 - 3 = 2.
  const double first = std::max(0.0, n - (population - successes));
  if (k < first || k > std::min(n, successes)) return CellError::Num;
  // Ways to pick the successes times ways to pick the rest, over all draws. i must stay within the
  // range checked above, so that no binomial coefficient gets a negative count.
  auto pmf = [&](double i) {
    return std::exp(log_choose(successes, i) + log_choose(population - successes, n - i) - log_choose(population, n));
  };
  if (!cumulative) return result(pmf(k));
  if (k - first > max_terms) return CellError::NotImplemented;
  double total = 0;
  for (double i = first; i <= k; ++i) total += pmf(i);
  // Rounding across many terms can push the sum slightly above 1, so it is capped.
  return result(std::min(1.0, total));
}

Value fn_negbinom_dist(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(f0, ev, args[0]);
  NUMBER_OR_RETURN(s0, ev, args[1]);
  NUMBER_OR_RETURN(p, ev, args[2]);
  OPTIONAL_BOOL(cumulative, ev, args, 3, false);
  const double f = std::trunc(f0), s = std::trunc(s0);
  if (f < 0 || s < 1 || p < 0 || p > 1) return CellError::Num;
  // At most f failures before success number s has probability I_p(s, f + 1); for s = 1, f = 0
  // this is simply p. The ends p = 0 and p = 1 are covered by beta_i.
  if (cumulative) return result(beta_i(s, f + 1, p));
  if (p == 0) return 0.0;
  if (p == 1) return f == 0 ? 1.0 : 0.0;
  // The last trial must be a success, so only s - 1 successes are placed freely among the first f
  // + s - 1 trials.
  return result(std::exp(log_choose(f + s - 1, s - 1) + s * std::log(p) + f * std::log1p(-p)));
}

// BINOM.INV: the smallest number of successes whose cumulative probability reaches alpha, found by
// halving over 0..trials.
Value fn_binom_inv(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n0, ev, args[0]);
  NUMBER_OR_RETURN(p, ev, args[1]);
  NUMBER_OR_RETURN(alpha, ev, args[2]);
  const double n = std::trunc(n0);
  if (n < 0 || p < 0 || p > 1 || alpha < 0 || alpha > 1) return CellError::Num;
  auto cdf = [&](double k) { return k >= n || p == 0 ? 1.0 : p == 1 ? 0.0 : beta_i(n - k, k + 1, 1 - p); };
  double lo = 0, hi = n;
  // The answer stays within lo..hi, and rounding mid down keeps it below hi, so every pass shrinks
  // the range. With n = 2, p = 0.5 and alpha = 0.5, mid = 1 gives 0.75 and lowers hi to 1, then
  // mid = 0 gives 0.25 and raises lo to 1.
  while (lo < hi) {
    const double mid = std::floor((lo + hi) / 2);
    const double at = cdf(mid);
    // A NaN would compare as not reaching alpha and steer the search upward, so it is caught
    // first.
    if (std::isnan(at)) return CellError::NotImplemented;
    if (at >= alpha) hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// ---- tests ----

struct Sample {
  double n = 0, mean = 0, variance = 0;  // variance of a sample (n - 1)
};

// Takes the mean in one pass and the squared deviations in a second. An empty sample makes the
// mean 0 / 0, and a single value does the same to the variance, so callers must check the size
// before relying on either.
Sample sample_of(const std::vector<double>& v) {
  Sample s;
  s.n = static_cast<double>(v.size());
  for (double d : v) s.mean += d;
  s.mean /= s.n;
  for (double d : v) s.variance += (d - s.mean) * (d - s.mean);
  s.variance /= s.n - 1;
  return s;
}

std::variant<std::vector<double>, CellError> numbers_in(Evaluator& ev, const Value& arg) {
  std::vector<double> out;
  if (auto e = collect_numbers(ev, std::span<const Value>(&arg, 1), out)) return *e;
  return out;
}

// The inner block keeps the temporary result and the error pointer local, so only the named vector
// stays visible to the calling function.
#define SAMPLE_OR_RETURN(var, ev, arg)                         \
  std::vector<double> var;                                     \
  {                                                            \
    auto var##_r = numbers_in(ev, arg);                        \
    if (auto* e = std::get_if<CellError>(&var##_r)) return *e; \
    var = std::move(std::get<std::vector<double>>(var##_r));   \
  }

// T.TEST: the probability of the t statistic of two samples, paired (1), of equal (2) or unequal (3)
// variance, over one or two tails.
Value fn_t_test(Evaluator& ev, Args args) {
  // The tails and type are read before the samples, so errors in them are returned first.
  NUMBER_OR_RETURN(tails0, ev, args[2]);
  NUMBER_OR_RETURN(type0, ev, args[3]);
  const double tails = std::trunc(tails0), type = std::trunc(type0);
  if ((tails != 1 && tails != 2) || type < 1 || type > 3) return CellError::Num;
  double t = 0, df = 0;
  if (type == 1) {
    // Pairing depends on cell position, so the grids are walked together; collecting each side's
    // numbers separately could shift one against the other.
    const ArrayPtr a = grid_arg(ev, args[0]), b = grid_arg(ev, args[1]);
    if (a->cells.size() != b->cells.size()) return CellError::NA;
    std::vector<double> d;
    for (size_t i = 0; i < a->cells.size(); ++i) {
      if (is_error(a->cells[i])) return std::get<CellError>(a->cells[i]);
      if (is_error(b->cells[i])) return std::get<CellError>(b->cells[i]);
      // A pair counts only when both cells are numbers; otherwise both are dropped.
      if (is_number(a->cells[i]) && is_number(b->cells[i]))
        d.push_back(std::get<double>(a->cells[i]) - std::get<double>(b->cells[i]));
    }
    if (d.size() < 2) return CellError::Div0;
    const Sample s = sample_of(d);
    // Identical differences give a zero standard error, so t would be a division by zero.
    if (s.variance == 0) return CellError::Div0;
    t = s.mean / std::sqrt(s.variance / s.n);
    df = s.n - 1;
  } else {
    SAMPLE_OR_RETURN(x, ev, args[0]);
    SAMPLE_OR_RETURN(y, ev, args[1]);
    if (x.size() < 2 || y.size() < 2) return CellError::Div0;
    const Sample a = sample_of(x), b = sample_of(y);
    if (type == 2) {
      df = a.n + b.n - 2;
      // Each variance is weighted by its degrees of freedom: sizes 3 and 5 with variances 2 and 5
      // give (2 * 2 + 4 * 5) / 6 = 4.
      const double pooled = ((a.n - 1) * a.variance + (b.n - 1) * b.variance) / df;
      const double se = std::sqrt(pooled * (1 / a.n + 1 / b.n));
      if (se == 0) return CellError::Div0;
      t = (a.mean - b.mean) / se;
    } else {
      const double va = a.variance / a.n, vb = b.variance / b.n;
      if (va + vb == 0) return CellError::Div0;
      t = (a.mean - b.mean) / std::sqrt(va + vb);
      // The Welch-Satterthwaite degrees of freedom are often fractional, which t_cdf accepts. Two
      // samples of 5 with equal variances give 4 / (1/4 + 1/4) = 8 when va = vb = 1.
      df = (va + vb) * (va + vb) / (va * va / (a.n - 1) + vb * vb / (b.n - 1));
    }
  }
  // Using -|t| selects the smaller tail whichever mean is larger and avoids subtracting from 1.
  return result(tails * t_cdf(-std::fabs(t), df));
}

// F.TEST: the two-tailed probability that the variances of two samples differ no more than they do.
Value fn_f_test(Evaluator& ev, Args args) {
  SAMPLE_OR_RETURN(x, ev, args[0]);
  SAMPLE_OR_RETURN(y, ev, args[1]);
  if (x.size() < 2 || y.size() < 2) return CellError::Div0;
  const Sample a = sample_of(x), b = sample_of(y);
  if (a.variance == 0 || b.variance == 0) return CellError::Div0;
  const double below = f_cdf(a.variance / b.variance, a.n - 1, b.n - 1);
  // Doubling the smaller side makes the answer independent of the order of the samples, apart from
  // rounding.
  return result(2 * std::min(below, 1 - below));
}

// CHISQ.TEST: the probability of the chi-squared statistic of observed against expected counts.
Value fn_chisq_test(Evaluator& ev, Args args) {
  auto actual_r = matrix_arg(ev, args[0]);
  auto expected_r = matrix_arg(ev, args[1]);
  if (auto* e = std::get_if<CellError>(&actual_r)) return *e;
  if (auto* e = std::get_if<CellError>(&expected_r)) return *e;
  // The std::get<double> calls below throw on a cell of another type, so this code relies on
  // matrix_arg delivering numeric cells.
  const Array& actual = *std::get<ArrayPtr>(actual_r);
  const Array& expected = *std::get<ArrayPtr>(expected_r);
  if (actual.rows != expected.rows || actual.cols != expected.cols) return CellError::NA;
  // A table loses one degree per dimension, while a single row or column loses one in total: 2 by
  // 3 gives 2 and 1 by 4 gives 3. A single cell gives 0 and is answered with #N/A.
  const double df = actual.rows > 1 && actual.cols > 1 ? static_cast<double>(actual.rows - 1) * (actual.cols - 1)
                                                       : static_cast<double>(std::max(actual.rows, actual.cols) - 1);
  if (df < 1) return CellError::NA;
  double chi = 0;
  for (size_t i = 0; i < actual.cells.size(); ++i) {
    const double e = std::get<double>(expected.cells[i]);
    if (e == 0) return CellError::Div0;
    const double a = std::get<double>(actual.cells[i]);
    // An observed 12 against an expected 10 adds 4 / 10 = 0.4.
    chi += (a - e) * (a - e) / e;
  }
  return result(1 - chisq_cdf(chi, df));
}

// Z.TEST: the one-tailed probability of a sample mean above x, with the given or the sample's deviation.
Value fn_z_test(Evaluator& ev, Args args) {
  SAMPLE_OR_RETURN(v, ev, args[0]);
  NUMBER_OR_RETURN(x, ev, args[1]);
  // This must precede sample_of, which divides by the sample size.
  if (v.empty()) return CellError::NA;
  const Sample s = sample_of(v);
  // For a single value this is NaN; it is then either replaced by the given deviation or rejected
  // by the size test below, since comparing NaN with 0 would not catch it.
  double sigma = std::sqrt(s.variance);
  if (args.size() > 2 && !is_blank(args[2])) {
    NUMBER_OR_RETURN(given, ev, args[2]);
    if (given <= 0) return CellError::Num;
    sigma = given;
  } else if (v.size() < 2 || sigma == 0) {
    return CellError::Div0;
  }
  return result(1 - normal_cdf((s.mean - x) / (sigma / std::sqrt(s.n))));
}

}  // namespace

// Appends to the table and leaves existing entries in place. Names with the same argument layout
// and meaning share a function, whereas pairs such as BETA.DIST and BETADIST or T.DIST and TDIST
// differ in their arguments and must stay separate.
void add_distribution_functions(std::vector<FunctionCode>& t) {
  t.push_back({"NORM.DIST", fn_norm_dist});
  t.push_back({"NORMDIST", fn_norm_dist});
  t.push_back({"NORM.S.DIST", fn_norm_s_dist});
  t.push_back({"NORMSDIST", fn_norm_s_dist});
  t.push_back({"NORM.INV", fn_norm_inv});
  t.push_back({"NORMINV", fn_norm_inv});
  t.push_back({"NORM.S.INV", fn_norm_s_inv});
  t.push_back({"NORMSINV", fn_norm_s_inv});
  t.push_back({"STANDARDIZE", fn_standardize});
  t.push_back({"LOGNORM.DIST", fn_lognorm_dist});
  t.push_back({"LOGNORMDIST", fn_lognorm_dist});
  t.push_back({"LOGNORM.INV", fn_lognorm_inv});
  t.push_back({"LOGINV", fn_lognorm_inv});
  t.push_back({"CONFIDENCE.NORM", fn_confidence_norm});
  t.push_back({"CONFIDENCE", fn_confidence_norm});
  t.push_back({"CONFIDENCE.T", fn_confidence_t});
  t.push_back({"EXPON.DIST", fn_expon_dist});
  t.push_back({"EXPONDIST", fn_expon_dist});
  t.push_back({"POISSON.DIST", fn_poisson_dist});
  t.push_back({"POISSON", fn_poisson_dist});
  t.push_back({"BINOM.DIST", fn_binom_dist});
  t.push_back({"BINOMDIST", fn_binom_dist});
  t.push_back({"GAMMA", fn_gamma});
  t.push_back({"GAMMALN", fn_gammaln});
  t.push_back({"GAMMALN.PRECISE", fn_gammaln});
  t.push_back({"GAMMA.DIST", fn_gamma_dist});
  t.push_back({"GAMMADIST", fn_gamma_dist});
  t.push_back({"GAMMA.INV", fn_gamma_inv});
  t.push_back({"GAMMAINV", fn_gamma_inv});
  t.push_back({"T.DIST", fn_t_dist});
  t.push_back({"T.DIST.RT", fn_t_dist_rt});
  t.push_back({"T.DIST.2T", fn_t_dist_2t});
  t.push_back({"TDIST", fn_tdist});
  t.push_back({"T.INV", fn_t_inv});
  t.push_back({"T.INV.2T", fn_t_inv_2t});
  // TINV takes a two-tailed probability, so it is paired with T.INV.2T rather than T.INV.
  t.push_back({"TINV", fn_t_inv_2t});
  t.push_back({"CHISQ.DIST", fn_chisq_dist});
  t.push_back({"CHISQ.DIST.RT", fn_chisq_dist_rt});
  // CHIDIST measures the right tail, as do CHIINV, FDIST and FINV below, so these names go with
  // the RT functions.
  t.push_back({"CHIDIST", fn_chisq_dist_rt});
  t.push_back({"CHISQ.INV", fn_chisq_inv});
  t.push_back({"CHISQ.INV.RT", fn_chisq_inv_rt});
  t.push_back({"CHIINV", fn_chisq_inv_rt});
  t.push_back({"F.DIST", fn_f_dist});
  t.push_back({"F.DIST.RT", fn_f_dist_rt});
  t.push_back({"FDIST", fn_f_dist_rt});
  t.push_back({"F.INV", fn_f_inv<false>});
  t.push_back({"F.INV.RT", fn_f_inv<true>});
  t.push_back({"FINV", fn_f_inv<true>});
  t.push_back({"ERF", fn_erf});
  t.push_back({"ERF.PRECISE", fn_erf});
  t.push_back({"ERFC", fn_erfc});
  t.push_back({"ERFC.PRECISE", fn_erfc});
  t.push_back({"FISHER", fn_fisher});
  t.push_back({"FISHERINV", fn_fisherinv});
  t.push_back({"GAUSS", fn_gauss});
  t.push_back({"PHI", fn_phi});
  t.push_back({"WEIBULL", fn_weibull_dist});
  t.push_back({"WEIBULL.DIST", fn_weibull_dist});
  t.push_back({"BETA.DIST", fn_beta_dist});
  t.push_back({"BETADIST", fn_betadist});
  t.push_back({"BETA.INV", fn_beta_inv});
  t.push_back({"BETAINV", fn_beta_inv});
  t.push_back({"HYPGEOM.DIST", fn_hypgeom_dist});
  t.push_back({"HYPGEOMDIST", fn_hypgeom_dist});
  t.push_back({"NEGBINOM.DIST", fn_negbinom_dist});
  t.push_back({"NEGBINOMDIST", fn_negbinom_dist});
  t.push_back({"BINOM.INV", fn_binom_inv});
  t.push_back({"BINOM.DIST.RANGE", fn_binom_dist_range});
  t.push_back({"CRITBINOM", fn_binom_inv});
  t.push_back({"T.TEST", fn_t_test});
  t.push_back({"TTEST", fn_t_test});
  t.push_back({"F.TEST", fn_f_test});
  t.push_back({"FTEST", fn_f_test});
  t.push_back({"CHISQ.TEST", fn_chisq_test});
  t.push_back({"CHITEST", fn_chisq_test});
  t.push_back({"Z.TEST", fn_z_test});
  t.push_back({"ZTEST", fn_z_test});
}

}  // namespace formula
