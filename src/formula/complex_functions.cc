/*
 * Implements the worksheet functions on complex numbers, which travel between cells as text. An
 * argument passes through complex_arg and parse_complex into a std::complex plus its suffix
 * letter, the function calculates on that, and complex_result writes text again. Calculations
 * without an answer return NaN parts, which complex_result turns into #NUM!, so the small math
 * helpers need no error type of their own. The functions index their required arguments without
 * checking the count, so the caller must have supplied enough of them.
 */
#include "formula/complex_functions.h"

#include <cmath>
#include <complex>
#include <cstdlib>
#include <numbers>
#include <optional>

#include "formula/evaluator.h"
#include "formula/function_arguments.h"

namespace formula {

namespace {

using Args = std::span<const Value>;
using Complex = std::complex<double>;

// A complex number as the functions read and write it: "3+4i", "-2.5j", "i", "7".
struct ComplexText {
  Complex z;
  char suffix = 0;  // 'i' or 'j' as written; 0 when the text has no imaginary part
};

// One real number at the start of s ("2", "-1.5", "3e-2"); its length, or 0 when there is none.
size_t read_real(std::string_view s, double& out) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t digits_start = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  // At least one digit is needed on either side of the point: ".5" and "5." pass, while a lone
  // sign or "." counts as no number.
  if (i == digits_start || (i == digits_start + 1 && s[digits_start] == '.')) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const size_t exp_start = j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    // The exponent is taken only when digits follow it; for "3e" the length stays 1 and the caller
    // sees the "e" as a leftover.
    if (j > exp_start) i = j;
  }
  // strtod needs a terminated string, which a string_view does not promise, hence the copy.
  out = std::strtod(std::string(s.substr(0, i)).c_str(), nullptr);
  return i;
}

// Splits the text at the end of its first number. "3+4i" has the body "3+4": the real part is "3"
// and "+4" remains for the imaginary part. In "-2.5j" the first number fills the whole body, so it
// is the coefficient and the real part is 0. An exponent binds first, so "3e+4i" is 30000i.
std::optional<ComplexText> parse_complex(std::string_view s) {
  if (s.empty()) return ComplexText{{0, 0}, 0};
  const char last = s.back();
  if (last != 'i' && last != 'j') {
    double re = 0;
    if (read_real(s, re) != s.size()) return std::nullopt;
    return ComplexText{{re, 0}, 0};
  }
  std::string_view body = s.substr(0, s.size() - 1);
  // The imaginary part: a signed coefficient (perhaps only a sign) at the end of the body.
  double re = 0;
  const size_t real_length = read_real(body, re);
  std::string_view imaginary = body;
  if (real_length > 0 && real_length < body.size() && (body[real_length] == '+' || body[real_length] == '-')) {
    imaginary = body.substr(real_length);
  } else {
    // read_real has already stored the coefficient here, so it must be cleared or it would count
    // twice.
    re = 0;
  }
  double im = 0;
  // A bare suffix or sign stands for one: "i" leaves nothing and gives 1, "3-i" leaves "-" and
  // gives -1. Anything left after the coefficient, as in "1+2+3i", makes the text invalid.
  if (imaginary.empty() || imaginary == "+") im = 1;
  else if (imaginary == "-")
    im = -1;
  else if (read_real(imaginary, im) != imaginary.size())
    return std::nullopt;
  return ComplexText{{re, im}, last};
}

// Booleans are refused with #VALUE! although other coercions accept them, and unreadable text
// gives #NUM!. Numbers and blanks become real values with suffix 0, so they never conflict with
// "i" or "j".
std::variant<ComplexText, CellError> complex_arg(Evaluator& ev, const Value& arg) {
  const Value v = ev.scalar(arg);
  if (is_error(v)) return std::get<CellError>(v);
  if (is_bool(v)) return CellError::Value;
  if (is_number(v)) return ComplexText{{std::get<double>(v), 0}, 0};
  if (is_blank(v)) return ComplexText{{0, 0}, 0};
  auto parsed = parse_complex(std::get<std::string>(v));
  if (!parsed) return CellError::Num;
  return *parsed;
}

// The suffix of a result from its arguments': "i" unless they say "j"; both kinds at once is #VALUE!.
std::optional<char> common_suffix(char a, char b) {
  // A suffix of 0 agrees with either letter: "3" with "2j" gives "j".
  if (a && b && a != b) return std::nullopt;
  return a ? a : b;
}

// Leaves out a zero part unless both are zero: (0, 1) gives "i", (0, 0) gives "0" and (3, -4)
// gives "3-4i". The plus sign is added here because number_to_text writes only a minus.
std::string complex_text(Complex z, char suffix) {
  const char s = suffix ? suffix : 'i';
  double re = z.real(), im = z.imag();
  if (re == 0) re = 0;  // no "-0"
  if (im == 0) im = 0;
  std::string out;
  if (re != 0 || im == 0) out = number_to_text(re);
  if (im != 0) {
    if (im > 0 && !out.empty()) out += '+';
    if (im == 1) out += s;
    else if (im == -1)
      out += std::string("-") + s;
    else
      out += number_to_text(im) + s;
  }
  return out;
}

Value complex_result(Complex z, char suffix) {
  if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) return CellError::Num;
  return complex_text(z, suffix);
}

// Declares var in the enclosing function and returns from that function on an error. It expands to
// several statements, so it cannot be the unbraced body of an if.
#define COMPLEX_OR_RETURN(var, ev, arg)                        \
  ComplexText var;                                             \
  {                                                            \
    auto var##_r = complex_arg(ev, arg);                       \
    if (auto* e = std::get_if<CellError>(&var##_r)) return *e; \
    var = std::get<ComplexText>(var##_r);                      \
  }

Value fn_complex(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(re, ev, args[0]);
  NUMBER_OR_RETURN(im, ev, args[1]);
  char suffix = 'i';
  if (args.size() > 2 && !is_blank(args[2])) {
    auto t = text_arg(ev, args[2]);
    if (auto* e = std::get_if<CellError>(&t)) return *e;
    const auto& s = std::get<std::string>(t);
    // The comparison is exact, so a capital "I" is refused.
    if (s != "i" && s != "j") return CellError::Value;
    suffix = s[0];
  }
  return complex_result({re, im}, suffix);
}

template <int Part>  // 0 absolute value, 1 real part, 2 imaginary part, 3 argument
Value complex_part(Evaluator& ev, Args args) {
  COMPLEX_OR_RETURN(c, ev, args[0]);
  switch (Part) {
    // The absolute value can overflow even when both parts are finite.
    case 0: return finite_or_num(std::abs(c.z));
    case 1: return c.z.real();
    case 2: return c.z.imag();
    default:
      // Zero has no direction, so its angle is reported as #DIV/0!.
      if (c.z == Complex(0, 0)) return CellError::Div0;
      return std::arg(c.z);
  }
}

// One complex number in, one out.
template <Complex (*F)(Complex)>
Value complex_unary(Evaluator& ev, Args args) {
  COMPLEX_OR_RETURN(c, ev, args[0]);
  return complex_result(F(c.z), c.suffix);
}

Complex conjugate_(Complex z) { return std::conj(z); }
// The principal root: the root of the magnitude at half the angle. For -4, magnitude 4 at angle pi
// becomes 2 at pi/2, which is 2i up to rounding.
Complex sqrt_(Complex z) { return std::polar(std::sqrt(std::abs(z)), std::arg(z) / 2); }
Complex exp_(Complex z) { return std::exp(z); }
Complex ln_(Complex z) { return z == Complex(0, 0) ? Complex(NAN, NAN) : std::log(z); }
// The NaN that ln_ gives for zero survives the division, so the other bases need no zero check.
Complex log10_(Complex z) { return ln_(z) / std::numbers::ln10; }
Complex log2_(Complex z) { return ln_(z) / std::numbers::ln2; }
// The circular functions turn through the real part: that angle has the same bound as for SIN and COS.
const Complex refused(NAN, NAN);
Complex sin_(Complex z) { return angle_too_large(z.real()) ? refused : std::sin(z); }
Complex cos_(Complex z) { return angle_too_large(z.real()) ? refused : std::cos(z); }
Complex tan_(Complex z) { return angle_too_large(z.real()) ? refused : std::tan(z); }
Complex sinh_(Complex z) { return std::sinh(z); }
Complex cosh_(Complex z) { return std::cosh(z); }
// A zero divisor becomes NaN and so #NUM!. A refused angle arrives as NaN, is not equal to zero
// and stays NaN through the division.
Complex reciprocal(Complex d) { return d == Complex(0, 0) ? Complex(NAN, NAN) : Complex(1, 0) / d; }
Complex sec_(Complex z) { return reciprocal(cos_(z)); }
Complex sech_(Complex z) { return reciprocal(std::cosh(z)); }
Complex csc_(Complex z) { return reciprocal(sin_(z)); }
Complex csch_(Complex z) { return reciprocal(std::sinh(z)); }
Complex cot_(Complex z) { return reciprocal(tan_(z)); }

// IMSUM and IMPRODUCT: every number of the arguments, ranges and arrays included.
template <bool Product>
Value complex_fold(Evaluator& ev, Args args) {
  // Starts from the neutral element, which is also the result when a range holds only blanks: "0"
  // for the sum, "1" for the product.
  Complex total = Product ? Complex(1, 0) : Complex(0, 0);
  char suffix = 0;
  std::optional<CellError> error;
  auto take = [&](const Value& v) {
    // The first error in argument order wins, and later values are no longer read.
    if (error) return;
    auto c = complex_arg(ev, v);
    if (auto* e = std::get_if<CellError>(&c)) {
      error = *e;
      return;
    }
    const auto& ct = std::get<ComplexText>(c);
    auto s = common_suffix(suffix, ct.suffix);
    if (!s) {
      error = CellError::Value;
      return;
    }
    suffix = *s;
    total = Product ? total * ct.z : total + ct.z;
  };
  for (const auto& arg : args) {
    if (is_area(arg) || is_array(arg)) {
      const ArrayPtr grid = grid_arg(ev, arg);
      // Blank cells of a range are skipped, because complex_arg reads a blank as 0 and one would
      // wipe out a product. A blank passed directly as an argument does count as 0.
      for (const auto& v : grid->cells)
        if (!is_blank(v)) take(v);
    } else {
      take(arg);
    }
  }
  if (error) return *error;
  return complex_result(total, suffix);
}

template <char Op>  // '-' IMSUB, '/' IMDIV
Value complex_binary(Evaluator& ev, Args args) {
  COMPLEX_OR_RETURN(a, ev, args[0]);
  // Both arguments are read before the suffixes are compared, so an error in either comes ahead of
  // the #VALUE! for mixed letters.
  COMPLEX_OR_RETURN(b, ev, args[1]);
  const auto suffix = common_suffix(a.suffix, b.suffix);
  if (!suffix) return CellError::Value;
  if (Op == '/') {
    if (b.z == Complex(0, 0)) return CellError::Num;
    return complex_result(a.z / b.z, *suffix);
  }
  return complex_result(a.z - b.z, *suffix);
}

// IMPOWER by the polar form: r^n (cos n t + i sin n t).
Value fn_impower(Evaluator& ev, Args args) {
  COMPLEX_OR_RETURN(c, ev, args[0]);
  NUMBER_OR_RETURN(n, ev, args[1]);
  // Zero has no angle for the polar form, so it is settled first: a positive power gives 0, while
  // a zero or negative power gives #NUM!.
  if (c.z == Complex(0, 0)) return n > 0 ? complex_result({0, 0}, c.suffix) : Value(CellError::Num);
  // For 2i and n = 3, magnitude 2 at pi/2 becomes 8 at 3 pi/2, which is -8i up to rounding. A
  // magnitude that overflows ends as #NUM! in complex_result.
  return complex_result(std::polar(std::pow(std::abs(c.z), n), n * std::arg(c.z)), c.suffix);
}

}  // namespace

// The template arguments choose the behaviour, so each must match its name: the part numbers
// follow the switch in complex_part, and true makes complex_fold multiply.
void add_complex_functions(std::vector<FunctionCode>& t) {
  t.push_back({"COMPLEX", fn_complex});
  t.push_back({"IMABS", complex_part<0>});
  t.push_back({"IMREAL", complex_part<1>});
  t.push_back({"IMAGINARY", complex_part<2>});
  t.push_back({"IMARGUMENT", complex_part<3>});
  t.push_back({"IMCONJUGATE", complex_unary<conjugate_>});
  t.push_back({"IMSQRT", complex_unary<sqrt_>});
  t.push_back({"IMEXP", complex_unary<exp_>});
  t.push_back({"IMLN", complex_unary<ln_>});
  t.push_back({"IMLOG10", complex_unary<log10_>});
  t.push_back({"IMLOG2", complex_unary<log2_>});
  t.push_back({"IMSIN", complex_unary<sin_>});
  t.push_back({"IMCOS", complex_unary<cos_>});
  t.push_back({"IMTAN", complex_unary<tan_>});
  t.push_back({"IMSINH", complex_unary<sinh_>});
  t.push_back({"IMCOSH", complex_unary<cosh_>});
  t.push_back({"IMSEC", complex_unary<sec_>});
  t.push_back({"IMSECH", complex_unary<sech_>});
  t.push_back({"IMCSC", complex_unary<csc_>});
  t.push_back({"IMCSCH", complex_unary<csch_>});
  t.push_back({"IMCOT", complex_unary<cot_>});
  t.push_back({"IMSUM", complex_fold<false>});
  t.push_back({"IMPRODUCT", complex_fold<true>});
  t.push_back({"IMSUB", complex_binary<'-'>});
  t.push_back({"IMDIV", complex_binary<'/'>});
  t.push_back({"IMPOWER", fn_impower});
}

}  // namespace formula
