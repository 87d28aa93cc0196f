/*
 * Turns numbers into digit strings and Roman numerals and back. The twelve engineering conversions
 * share one template that reads its input into a double and writes that double in the target base,
 * so a negative number crosses from base to base as a signed value. BASE and DECIMAL use the same
 * digit helpers without two's complement. Failures travel as CellError values, either inside a
 * variant or as the returned Value. The functions keep no state, and the last function enters them
 * in the table under their sheet names.
 */
#include "formula/conversion_functions.h"

#include <array>
#include <cmath>
#include <string>

#include "formula/evaluator.h"
#include "formula/function_arguments.h"

namespace formula {

namespace {

using Args = std::span<const Value>;

// The index of a character is its digit value, so the order matters: 10 is "A" and 35 is "Z". This
// sets the highest radix to_base can write at 36.
constexpr std::string_view digit_chars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 is above the largest radix, 36, so the callers' test of digit against radix also rejects
  // spaces, signs and points.
  return 99;
}

std::string to_base(unsigned long long n, int radix) {
  // The loop below writes nothing for zero, which would leave an empty text.
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    // Remainders come lowest digit first, so each goes in front: 6 in base 2 yields 0, 1, 1 and
    // becomes "110".
    out.insert(out.begin(), digit_chars[n % static_cast<unsigned>(radix)]);
    n /= static_cast<unsigned>(radix);
  }
  return out;
}

// The text argument of the engineering conversions: a number is read as its digits ("101" from 101).
std::variant<std::string, CellError> digits_arg(Evaluator& ev, const Value& arg) {
  const Value v = ev.scalar(arg);
  if (is_error(v)) return std::get<CellError>(v);
  // Tested before the conversion to text, so that TRUE gives #VALUE! and is not read as letters.
  if (is_bool(v)) return CellError::Value;
  if (is_number(v)) {
    const double d = std::get<double>(v);
    // A minus sign or a decimal point is no digit; negative input has to come as ten digits of
    // two's complement.
    if (d < 0 || d != std::trunc(d)) return CellError::Num;
  }
  return to_text(v);
}

// BIN2DEC and friends: at most ten digits; ten digits with the top bit set are negative in two's
// complement.
template <int Radix>
std::variant<double, CellError> from_engineering(Evaluator& ev, const Value& arg) {
  auto text = digits_arg(ev, arg);
  if (auto* e = std::get_if<CellError>(&text)) return *e;
  const auto& s = std::get<std::string>(text);
  // Ten digits are the full width of the two's complement form, and the limit also keeps n far
  // below the range of long long.
  if (s.size() > 10) return CellError::Num;
  long long n = 0;
  for (char c : s) {
    const int d = digit_value(c);
    if (d >= Radix) return CellError::Num;
    n = n * Radix + d;
  }
  // The width of ten digits: 1 bit each in binary, 3 in octal, 4 in hexadecimal.
  const double bits = Radix == 2 ? 10 : (Radix == 8 ? 30 : 40);
  const long long full = 1LL << static_cast<int>(bits);
  // Ten digits in the upper half of the range stand for negatives: binary "1111111111" is 1023,
  // and 1023 - 1024 = -1. With nine digits or fewer the number stays positive.
  if (s.size() == 10 && n >= full / 2) n -= full;
  return static_cast<double>(n);
}

// DEC2BIN and friends: negative numbers as ten digits of two's complement; `places` pads with zeros.
template <int Radix>
Value to_engineering(Evaluator& ev, double n0, Args args, size_t places_index) {
  const int bits = Radix == 2 ? 10 : (Radix == 8 ? 30 : 40);
  // Half the range, as one bit holds the sign: for binary 2^9 = 512, so -512 to 511 fit and
  // DEC2BIN(512) is #NUM!.
  const double limit = std::ldexp(1.0, bits - 1);
  const double n = std::trunc(n0);
  if (n < -limit || n >= limit) return CellError::Num;
  const bool negative = n < 0;
  // Adding the full range gives the two's complement pattern: -100 in binary is -100 + 1024 = 924,
  // written "1110011100". The range check above must come first, or the sum could still be
  // negative when cast to unsigned.
  const auto value = static_cast<unsigned long long>(negative ? n + 2 * limit : n);
  std::string out = to_base(value, Radix);
  // A negative number already fills its ten digits, so `places` is not even evaluated for it.
  if (!negative && args.size() > places_index && !is_blank(args[places_index])) {
    NUMBER_OR_RETURN(p, ev, args[places_index]);
    const double places = std::trunc(p);
    // Too few places is an error and never cuts digits: 58 is "72" in octal, so one place gives
    // #NUM!. The check also keeps the subtraction below from wrapping around.
    if (places < 0 || places > 10 || places < static_cast<double>(out.size())) return CellError::Num;
    out.insert(0, static_cast<size_t>(places) - out.size(), '0');
  }
  return out;
}

template <int From, int To>
Value fn_convert_base(Evaluator& ev, Args args) {
  // The double in the middle holds 40-bit values exactly. HEX2BIN("FFFFFFFFFF") reads -1 here and
  // writes "1111111111".
  double n;
  if constexpr (From == 10) {
    NUMBER_OR_RETURN(d, ev, args[0]);
    n = d;
  } else {
    auto d = from_engineering<From>(ev, args[0]);
    if (auto* e = std::get_if<CellError>(&d)) return *e;
    n = std::get<double>(d);
  }
  // Decimal results are returned as numbers, the other bases as text.
  if constexpr (To == 10) return n;
  else
    return to_engineering<To>(ev, n, args, 1);
}

Value fn_base(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n0, ev, args[0]);
  NUMBER_OR_RETURN(r0, ev, args[1]);
  const double n = std::trunc(n0), radix = std::trunc(r0);
  // Below 2^53 a double holds every whole number exactly, so the digits are those of the number
  // given. The radix limits match the digits available in digit_chars.
  if (n < 0 || n >= 9007199254740992.0 || radix < 2 || radix > 36) return CellError::Num;
  std::string out = to_base(static_cast<unsigned long long>(n), static_cast<int>(radix));
  if (args.size() > 2 && !is_blank(args[2])) {
    NUMBER_OR_RETURN(len0, ev, args[2]);
    const double len = std::trunc(len0);
    if (len < 0 || len > 255) return CellError::Num;
    // Unlike `places` in to_engineering, a length shorter than the digits is no error; the text is
    // left as it is. BASE(100,16,4) pads "64" to "0064".
    if (static_cast<double>(out.size()) < len) out.insert(0, static_cast<size_t>(len) - out.size(), '0');
  }
  return out;
}

Value fn_decimal(Evaluator& ev, Args args) {
  auto text = text_arg(ev, args[0]);
  if (auto* e = std::get_if<CellError>(&text)) return *e;
  NUMBER_OR_RETURN(r0, ev, args[1]);
  const double radix = std::trunc(r0);
  if (radix < 2 || radix > 36) return CellError::Num;
  const auto& s = std::get<std::string>(text);
  if (s.size() > 255) return CellError::Value;
  // Summed in a double because up to 255 digits exceed any integer type; beyond 2^53 the result is
  // rounded.
  double n = 0;
  for (char c : s) {
    const int d = digit_value(c);
    if (d >= radix) return CellError::Num;
    // "zap" in base 36 has the digits 35, 10 and 25: 35, then 35 * 36 + 10 = 1270, then 1270 * 36
    // + 25 = 45745.
    n = n * radix + d;
  }
  return finite_or_num(n);
}

// ROMAN in its classic form; the shortened forms (1 to 4) are not worked out here.
Value fn_roman(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n0, ev, args[0]);
  if (args.size() > 1 && !is_blank(args[1])) {
    const Value form = ev.scalar(args[1]);
    if (is_error(form)) return form;
    // An empty cell given for the form is the form 0, the classic one.
    const bool classic =
        is_blank(form) || (is_bool(form) && std::get<bool>(form)) || (is_number(form) && std::get<double>(form) == 0);
    if (!classic) return CellError::NotImplemented;
  }
  const double n = std::trunc(n0);
  // The numerals stop at M, so 4000 would need four of them. Zero passes and gives an empty text.
  if (n < 0 || n > 3999) return CellError::Value;
  // Must stay in falling order, with the subtractive pairs as entries of their own, for the greedy
  // loop to work: 499 takes CD (99 left), XC (9 left) and IX, giving "CDXCIX".
  static constexpr std::array<std::pair<int, std::string_view>, 13> numerals{{{1000, "M"},
                                                                              {900, "CM"},
                                                                              {500, "D"},
                                                                              {400, "CD"},
                                                                              {100, "C"},
                                                                              {90, "XC"},
                                                                              {50, "L"},
                                                                              {40, "XL"},
                                                                              {10, "X"},
                                                                              {9, "IX"},
                                                                              {5, "V"},
                                                                              {4, "IV"},
                                                                              {1, "I"}}};
  int left = static_cast<int>(n);
  std::string out;
  for (const auto& [value, text] : numerals)
    while (left >= value) out += text, left -= value;
  return out;
}

Value fn_arabic(Evaluator& ev, Args args) {
  auto text = text_arg(ev, args[0]);
  if (auto* e = std::get_if<CellError>(&text)) return *e;
  std::string_view s = std::get<std::string>(text);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && s.front() == '-') negative = true, s.remove_prefix(1);
  // Measured after the spaces and the sign are gone, so neither counts towards the 255.
  if (s.size() > 255) return CellError::Value;
  auto value_of = [](char c) {
    // Subtracting 32 turns an ASCII lower-case letter into its capital, so "iv" reads like "IV".
    switch (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c) {
      case 'I': return 1;
      case 'V': return 5;
      case 'X': return 10;
      case 'L': return 50;
      case 'C': return 100;
      case 'D': return 500;
      case 'M': return 1000;
      default: return 0;
    }
  };
  double total = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const int v = value_of(s[i]);
    if (v == 0) return CellError::Value;
    const int next = i + 1 < s.size() ? value_of(s[i + 1]) : 0;
    // A numeral before a larger one is subtracted: in "IV", 1 is followed by 5, so -1 + 5 = 4. The
    // order of the numerals is not checked, so "IIV" adds up as 1 - 1 + 5 = 5. An unknown next
    // character counts as 0 here and is rejected on its own turn.
    total += next > v ? -v : v;
  }
  return negative ? -total : total;
}

}  // namespace

// Appends to the table and leaves entries already there in place. The template arguments read
// <From, To>, so a new pair needs a width for both bases in from_engineering and to_engineering.
void add_conversion_functions(std::vector<FunctionCode>& t) {
  t.push_back({"BIN2DEC", fn_convert_base<2, 10>});
  t.push_back({"OCT2DEC", fn_convert_base<8, 10>});
  t.push_back({"HEX2DEC", fn_convert_base<16, 10>});
  t.push_back({"DEC2BIN", fn_convert_base<10, 2>});
  t.push_back({"DEC2OCT", fn_convert_base<10, 8>});
  t.push_back({"DEC2HEX", fn_convert_base<10, 16>});
  t.push_back({"BIN2OCT", fn_convert_base<2, 8>});
  t.push_back({"BIN2HEX", fn_convert_base<2, 16>});
  t.push_back({"OCT2BIN", fn_convert_base<8, 2>});
  t.push_back({"OCT2HEX", fn_convert_base<8, 16>});
  t.push_back({"HEX2BIN", fn_convert_base<16, 2>});
  t.push_back({"HEX2OCT", fn_convert_base<16, 8>});
  t.push_back({"BASE", fn_base});
  t.push_back({"DECIMAL", fn_decimal});
  t.push_back({"ROMAN", fn_roman});
  t.push_back({"ARABIC", fn_arabic});
}

}  // namespace formula
