/*
 * Turns a cell value and a number-format code into the text a cell shows. format_value is the way
 * in: it cuts the code at its semicolons, parses each piece into a Section of tokens, picks one
 * section by condition or by sign, and hands it to the writer for dates, numbers or text.
 * Fractions branch off inside the number writer. That writer gets the absolute value, and
 * format_value puts the minus sign in front afterwards. Nothing is kept between calls, so a code
 * is parsed again each time.
 */
#include "formula/number_format_display.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "formula/date_serial.h"
#include "util/text.h"

namespace formula {

namespace {

// One token set serves dates and numbers, and the writer decides what a token means: zeros after a
// Point are fractions of a second in a date section and decimal places in a number section.
enum class Tok { Literal, Zero, Hash, Question, Point, Comma, Percent, Exp, Slash, At, General, Date, AmPm, Elapsed };

struct Token {
  Tok type;
  std::string text;  // Literal: the text; Date: the letters ("yyyy", "m"); AmPm: "AM/PM" or "A/P"; Exp: "+" or "-"
  char letter = 0;   // Date/Elapsed: y m d h s (lower case)
  // Set by the second pass of parse_section on Date tokens with letter 'm'; until then such a
  // token counts as a month.
  bool minute = false;
};

// An operator that is none of the five tested ones, "=" included, compares for equality.
struct Condition {
  std::string op;
  double value = 0;
  bool matches(double v) const {
    if (op == "<") return v < value;
    if (op == "<=") return v <= value;
    if (op == ">") return v > value;
    if (op == ">=") return v >= value;
    if (op == "<>") return v != value;
    return v == value;
  }
};

// The three flags are set as soon as a matching token turns up anywhere in the section, whatever
// else stands beside it; callers that need a pure General section also check the token count.
struct Section {
  std::vector<Token> tokens;
  std::optional<Condition> condition;
  bool is_date = false;
  bool has_at = false;
  bool is_general = false;
};

bool starts_with_nocase(std::string_view s, size_t pos, std::string_view word) {
  // Needs pos <= s.size(); the subtraction is unsigned and would wrap past the end.
  if (s.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (util::ascii_lower(s[pos + i]) != util::ascii_lower(word[i])) return false;
  return true;
}

void add_literal(Section& sec, std::string_view text) {
  // Neighbouring literals merge into one token. The parser adds plain characters one byte at a
  // time, so this puts a multi-byte character together again, and it lets format_fraction read the
  // 16 of "# ?/16" as one number.
  if (!sec.tokens.empty() && sec.tokens.back().type == Tok::Literal) sec.tokens.back().text += text;
  else
    sec.tokens.push_back({Tok::Literal, std::string(text)});
}

// Reads left to right, and the first branch that fits takes the characters. A second pass then
// settles which "m" runs are minutes, since that depends on neighbours on both sides.
Section parse_section(std::string_view s) {
  Section sec;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      const auto close = s.find('"', i + 1);
      // An unclosed quote runs to the end of the section; i then lands past the end and the loop
      // stops.
      const auto end = close == std::string_view::npos ? s.size() : close;
      add_literal(sec, s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '\\') {
      if (i + 1 < s.size()) add_literal(sec, s.substr(i + 1, 1));
      i += 2;
    } else if (c == '_') {
      // The character after "_" only names a width to leave free; here it becomes a single space
      // and is itself not shown.
      add_literal(sec, " ");
      i += 2;
    } else if (c == '*') {
      // "*" asks for its next character to fill the cell's width, which plain text cannot do, so
      // both are skipped.
      i += 2;
    } else if (c == '[') {
      const auto close = s.find(']', i);
      const auto end = close == std::string_view::npos ? s.size() : close;
      const std::string_view inner = s.substr(i + 1, end - i - 1);
      i = end + 1;
      if (inner.starts_with("$")) {
        const auto dash = inner.find('-');
        // Keeps the currency text between "$" and the dash: "[$€-407]" shows "€", and "[$-409]"
        // shows nothing.
        add_literal(sec, inner.substr(1, dash == std::string_view::npos ? std::string_view::npos : dash - 1));
      } else if (!inner.empty() && (inner[0] == '<' || inner[0] == '>' || inner[0] == '=')) {
        Condition cond;
        size_t k = 0;
        while (k < inner.size() && (inner[k] == '<' || inner[k] == '>' || inner[k] == '=')) cond.op += inner[k++];
        // atof gives 0 when no number follows the operator, so "[>]" compares with zero.
        cond.value = std::atof(std::string(inner.substr(k)).c_str());
        sec.condition = cond;
      } else if (!inner.empty()) {
        const char l = util::ascii_lower(inner[0]);
        // Only a run of one repeated letter counts as elapsed time: "[hh]" does, "[Magenta]" does
        // not although it begins with m.
        bool uniform = l == 'h' || l == 'm' || l == 's';
        for (char ch : inner) uniform = uniform && util::ascii_lower(ch) == l;
        if (uniform) {
          Token t{Tok::Elapsed, std::string(inner), l};
          sec.tokens.push_back(t);
          sec.is_date = true;
        }
        // Anything else in brackets is a colour or a locale tag: nothing to show.
      }
    } else if (c == '0' || c == '#' || c == '?') {
      sec.tokens.push_back({c == '0' ? Tok::Zero : (c == '#' ? Tok::Hash : Tok::Question), std::string(1, c)});
      ++i;
    } else if (c == '.') {
      sec.tokens.push_back({Tok::Point, "."});
      ++i;
    } else if (c == ',') {
      sec.tokens.push_back({Tok::Comma, ","});
      ++i;
    } else if (c == '%') {
      sec.tokens.push_back({Tok::Percent, "%"});
      ++i;
    } else if ((c == 'E' || c == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
      // An "e" counts as an exponent only with a sign right after it; otherwise it is shown as
      // text.
      sec.tokens.push_back({Tok::Exp, std::string(1, s[i + 1])});
      i += 2;
    } else if (c == '/') {
      sec.tokens.push_back({Tok::Slash, "/"});
      ++i;
    } else if (c == '@') {
      sec.tokens.push_back({Tok::At, "@"});
      sec.has_at = true;
      ++i;
    } else if (starts_with_nocase(s, i, "General")) {
      sec.tokens.push_back({Tok::General, "General"});
      sec.is_general = true;
      i += 7;
    } else if (starts_with_nocase(s, i, "AM/PM")) {
      // Taken whole, because read letter by letter the M's would become months and the slash a
      // separate token.
      sec.tokens.push_back({Tok::AmPm, std::string(s.substr(i, 5))});
      sec.is_date = true;
      i += 5;
    } else if (starts_with_nocase(s, i, "A/P")) {
      sec.tokens.push_back({Tok::AmPm, std::string(s.substr(i, 3))});
      sec.is_date = true;
      i += 3;
    } else if (const char l = util::ascii_lower(c); l == 'y' || l == 'm' || l == 'd' || l == 'h' || l == 's') {
      size_t j = i;
      while (j < s.size() && util::ascii_lower(s[j]) == l) ++j;
      // The whole run is one token, as its length chooses the form: "m", "mm", "mmm" and "mmmm"
      // show differently.
      sec.tokens.push_back({Tok::Date, std::string(s.substr(i, j - i)), l});
      sec.is_date = true;
      i = j;
    } else {
      // Multi-byte characters and plain punctuation show as they are.
      add_literal(sec, s.substr(i, 1));
      ++i;
    }
  }
  // In a date section, "m" next to hours or seconds means minutes; "." and "0" after seconds are fractions.
  if (sec.is_date) {
    for (size_t k = 0; k < sec.tokens.size(); ++k) {
      Token& t = sec.tokens[k];
      if (t.type != Tok::Date || t.letter != 'm') continue;
      // Looks back to the nearest date or elapsed token: in "h:mm" that is the hour, so "mm" is
      // minutes. Literals and AM/PM in between do not stop the search.
      for (size_t p = k; p-- > 0;) {
        const Token& prev = sec.tokens[p];
        if (prev.type == Tok::Date || prev.type == Tok::Elapsed) {
          t.minute = prev.letter == 'h';
          break;
        }
      }
      // Otherwise the nearest one ahead decides: "mm:ss" gives minutes, "yyyy-mm-dd" leaves a
      // month.
      for (size_t n = k + 1; n < sec.tokens.size() && !t.minute; ++n) {
        const Token& next = sec.tokens[n];
        if (next.type == Tok::Date || next.type == Tok::Elapsed) {
          t.minute = next.letter == 's';
          break;
        }
      }
    }
  }
  return sec;
}

// Splits at semicolons that are neither quoted nor escaped. An empty code gives one section
// without tokens.
std::vector<Section> parse_sections(std::string_view code) {
  std::vector<Section> sections;
  size_t start = 0;
  bool quoted = false;
  // i runs up to code.size() itself, so that the end of the code closes a section as a semicolon
  // does.
  for (size_t i = 0; i <= code.size(); ++i) {
    if (i < code.size()) {
      const char c = code[i];
      // Quotes are tested before escapes, in step with parse_section, where a backslash inside
      // quotes is ordinary text.
      if (c == '"') quoted = !quoted;
      if (quoted) continue;
      if (c == '\\' || c == '_' || c == '*') {
        // Steps over the character that belongs to "\\", "_" or "*", so an escaped semicolon or
        // quote does not act as one.
        ++i;
        continue;
      }
      if (c != ';') continue;
    }
    sections.push_back(parse_section(code.substr(start, i - start)));
    start = i + 1;
  }
  return sections;
}

constexpr std::array<std::string_view, 12> month_names{"January",   "February", "March",    "April",
                                                       "May",       "June",     "July",     "August",
                                                       "September", "October",  "November", "December"};
// Indexed by weekday_of_serial, so its 0 has to mean Sunday.
constexpr std::array<std::string_view, 7> day_names{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};

std::string pad2(long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld", v);
  return buf;
}

// Elapsed units with the minutes and seconds that remain of them, nothing taken from a calendar.
bool elapsed_time_only(const Section& sec) {
  // True for "[h]:mm:ss", false for "h:mm", which has no elapsed unit, and for "d [h]", which
  // needs a day from the calendar.
  bool elapsed = false;
  for (const auto& t : sec.tokens) {
    if (t.type == Tok::Elapsed) elapsed = true;
    const bool time_remainder = t.type == Tok::Date && (t.letter == 's' || (t.letter == 'm' && t.minute));
    if ((t.type == Tok::Date && !time_remainder) || t.type == Tok::AmPm) return false;
  }
  return elapsed;
}

std::string format_date(const Section& sec, double v, bool date1904) {
  // Elapsed time needs no calendar date, so it may pass the last serial; a negative value is
  // refused either way and fills with "#".
  if (v < 0 || (v > max_serial_1900 + 1 && !elapsed_time_only(sec))) return std::string(11, '#');
  // Fractional seconds shown change how the time is rounded.
  int frac_digits = 0;
  for (size_t k = 0; k < sec.tokens.size(); ++k)
    if (sec.tokens[k].type == Tok::Point) {
      size_t n = k + 1;
      int count = 0;
      while (n < sec.tokens.size() && sec.tokens[n].type == Tok::Zero) ++count, ++n;
      // The longest run of zeros after a point sets the precision, capped at milliseconds.
      frac_digits = std::max(frac_digits, std::min(count, 3));
    }
  const double unit = std::pow(10.0, frac_digits);
  // Rounds once, in the smallest unit shown, before splitting, so that a carry reaches minutes,
  // hours and days. 0.999999 is 86399.9136 seconds: without decimals it becomes the next day at
  // 0:00:00, with one decimal it stays 23:59:59.9.
  const double total_units = std::round(v * 86400.0 * unit);
  const double day_units = 86400.0 * unit;
  double whole_days = std::floor(total_units / day_units);
  const double rest_units = total_units - whole_days * day_units;
  const long long seconds_of_day = static_cast<long long>(std::floor(rest_units / unit));
  const long long fraction = static_cast<long long>(rest_units - static_cast<double>(seconds_of_day) * unit);
  // A serial without a calendar date falls back to month 1, which keeps the index into month_names
  // valid.
  const auto date = date_from_serial(whole_days, date1904).value_or(CivilDate{1900, 1, 0});
  const int weekday = weekday_of_serial(whole_days, date1904);
  const long long hour = seconds_of_day / 3600, minute = seconds_of_day / 60 % 60, second = seconds_of_day % 60;
  bool twelve_hour = false;
  // Found before writing starts, because AM/PM usually stands after the hour it changes.
  for (const auto& t : sec.tokens) twelve_hour = twelve_hour || t.type == Tok::AmPm;

  std::string out;
  for (size_t k = 0; k < sec.tokens.size(); ++k) {
    const Token& t = sec.tokens[k];
    const size_t n = t.text.size();
    switch (t.type) {
      case Tok::Literal: out += t.text; break;
      case Tok::Date:
        if (t.letter == 'y') {
          if (n <= 2) out += pad2(date.year % 100);
          else
            out += std::to_string(date.year);
        } else if (t.letter == 'm' && t.minute) {
          out += n >= 2 ? pad2(minute) : std::to_string(minute);
        } else if (t.letter == 'm') {
          // For July the lengths one to five give 7, 07, Jul, July and J; longer runs give the
          // full name.
          const auto name = month_names[static_cast<size_t>(date.month - 1)];
          if (n == 1) out += std::to_string(date.month);
          else if (n == 2)
            out += pad2(date.month);
          else if (n == 3)
            out += name.substr(0, 3);
          else if (n == 5)
            out += name.substr(0, 1);
          else
            out += name;
        } else if (t.letter == 'd') {
          const auto name = day_names[static_cast<size_t>(weekday)];
          if (n == 1) out += std::to_string(date.day);
          else if (n == 2)
            out += pad2(date.day);
          else if (n == 3)
            out += name.substr(0, 3);
          else
            out += name;
        } else if (t.letter == 'h') {
          long long h = hour;
          // Hours 0 and 12 both show as 12, and 13 shows as 1.
          if (twelve_hour) h = h % 12 == 0 ? 12 : h % 12;
          out += n >= 2 ? pad2(h) : std::to_string(h);
        } else if (t.letter == 's') {
          out += n >= 2 ? pad2(second) : std::to_string(second);
        }
        break;
      case Tok::Elapsed: {
        // Built from the rounded parts rather than from v, so it agrees with the minutes and
        // seconds beside it. 1.5 days are 129600 seconds, and "[h]" shows 36.
        const double total_seconds = whole_days * 86400.0 + static_cast<double>(seconds_of_day);
        long long amount = 0;
        if (t.letter == 'h') amount = static_cast<long long>(std::floor(total_seconds / 3600));
        else if (t.letter == 'm')
          amount = static_cast<long long>(std::floor(total_seconds / 60));
        else
          amount = static_cast<long long>(total_seconds);
        // The first elapsed unit counts everything; later units are what remains of the next larger one.
        bool first = true;
        for (size_t p = 0; p < k; ++p)
          first = first && sec.tokens[p].type != Tok::Elapsed && sec.tokens[p].type != Tok::Date;
        // 5430 seconds under "[m]:[ss]" show as 90:30: the minutes come first and count in full,
        // the seconds keep 5430 % 60. Hours are never reduced.
        if (!first) amount = t.letter == 'h' ? amount : (t.letter == 'm' ? amount % 60 : amount % 60);
        std::string digits = std::to_string(amount);
        if (digits.size() < n) digits.insert(0, n - digits.size(), '0');
        out += digits;
        break;
      }
      case Tok::AmPm: {
        const bool pm = hour >= 12;
        if (t.text.size() == 5) out += pm ? "PM" : "AM";
        else {
          // The short form follows the case of its first letter; the long form comes out in
          // capitals however it was typed.
          const bool upper = t.text[0] == 'A' || t.text[0] == 'P';
          out += pm ? (upper ? "P" : "p") : (upper ? "A" : "a");
        }
        break;
      }
      case Tok::Point: {
        // No point in the section is followed by a zero, so this one is a plain separator, as in
        // "dd.mm.yyyy".
        if (frac_digits == 0) {
          out += '.';
          break;
        }
        size_t m = k + 1;
        int count = 0;
        while (m < sec.tokens.size() && sec.tokens[m].type == Tok::Zero) ++count, ++m;
        // Leading zeros must be restored before cutting: 50 thousandths are "050", not "50".
        std::string digits = std::to_string(fraction);
        if (static_cast<int>(digits.size()) < frac_digits)
          digits.insert(0, static_cast<size_t>(frac_digits) - digits.size(), '0');
        out += '.';
        out += digits.substr(0, static_cast<size_t>(std::min(count, frac_digits)));
        // Skips the zeros just used; the loop's own ++k then moves past the last of them.
        k = m - 1;
        break;
      }
      case Tok::General: out += number_to_text(v); break;
      case Tok::Zero:
      case Tok::Hash:
      case Tok::Question: out += t.text; break;
      // Separators such as the slash of "m/d/yyyy" come out here, from the text stored in the
      // token.
      default: out += t.text; break;
    }
  }
  return out;
}

bool is_placeholder(Tok t) { return t == Tok::Zero || t == Tok::Hash || t == Tok::Question; }

// Digits given to the placeholders of an integer part, right to left; the leftmost takes any surplus.
std::vector<std::string> fill_integer(const std::vector<Tok>& holders, const std::string& digits) {
  // Returns one string for each placeholder, so that the caller can put literals between them.
  // "000" with 7 gives "0", "0", "7"; "##" with 1234 gives "123", "4".
  std::vector<std::string> out(holders.size());
  long long d = static_cast<long long>(digits.size()) - 1;
  for (long long p = static_cast<long long>(holders.size()) - 1; p >= 0; --p) {
    if (d >= 0) out[static_cast<size_t>(p)] = std::string(1, digits[static_cast<size_t>(d--)]);
    else if (holders[static_cast<size_t>(p)] == Tok::Zero)
      out[static_cast<size_t>(p)] = "0";
    else if (holders[static_cast<size_t>(p)] == Tok::Question)
      out[static_cast<size_t>(p)] = " ";
  }
  // Digits left over go in front of the first placeholder, so a short format never cuts a number;
  // with no placeholders the digits are dropped.
  if (d >= 0 && !holders.empty()) out[0] = digits.substr(0, static_cast<size_t>(d + 1)) + out[0];
  return out;
}

std::string group_thousands(const std::string& digits) {
  std::string out;
  const size_t n = digits.size();
  for (size_t i = 0; i < n; ++i) {
    out += digits[i];
    // Counts the digits still to come, so groups form from the right: 1234567 gets its commas with
    // 6 and 3 digits left.
    const size_t left = n - i - 1;
    if (left > 0 && left % 3 == 0) out += ',';
  }
  return out;
}

std::string format_fraction(const Section& sec, double v) {
  // [integer placeholders] literal [numerator placeholders] / [denominator placeholders or digits]
  const auto& toks = sec.tokens;
  // The search has no bound: the caller must make sure that a Slash token exists, as format_number
  // does.
  size_t slash = 0;
  while (toks[slash].type != Tok::Slash) ++slash;
  // The placeholders touching the slash are the numerator; any before them form the integer part.
  size_t num_start = slash;
  while (num_start > 0 && is_placeholder(toks[num_start - 1].type)) --num_start;
  bool has_integer = false;
  for (size_t k = 0; k < num_start; ++k) has_integer = has_integer || is_placeholder(toks[k].type);
  int denom_digits = 0;
  long long fixed_denominator = 0;
  size_t after = slash + 1;
  if (after < toks.size() && toks[after].type == Tok::Literal && !toks[after].text.empty() &&
      std::isdigit(static_cast<unsigned char>(toks[after].text[0]))) {
    fixed_denominator = std::atoll(toks[after].text.c_str());
  }
  while (after < toks.size() && is_placeholder(toks[after].type)) ++denom_digits, ++after;
  if (denom_digits == 0 && fixed_denominator == 0) denom_digits = 1;
  // Without integer placeholders the whole value goes into the fraction: 2.5 under "?/?" shows
  // 5/2.
  double whole = has_integer ? std::floor(v) : 0;
  const double frac = v - whole;
  long long num = 0, den = 1;
  if (fixed_denominator > 0) {
    den = fixed_denominator;
    // A fixed denominator is kept unreduced: 0.3 in eighths is 2.4, shown as 2/8.
    num = std::llround(frac * static_cast<double>(den));
  } else {
    const long long max_den = static_cast<long long>(std::pow(10, std::min(denom_digits, 15))) - 1;
    if (max_den <= 9999) {
      double best = 2;
      for (long long d = 1; d <= max_den; ++d) {
        const long long n = std::llround(frac * static_cast<double>(d));
        const double err = std::fabs(frac - static_cast<double>(n) / static_cast<double>(d));
        // A later denominator must be better by more than 1e-12, so the smallest equal one wins:
        // 0.5 stays 1/2 and does not become 2/4.
        if (err < best - 1e-12) best = err, num = n, den = d;
      }
    } else {
      // Longer denominators: the continued fraction's convergents, a few dozen steps at most, where
      // trying every denominator would take as long as the format's digits allow.
      long long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
      double x = frac;
      num = 0, den = 1;
      for (int step = 0; step < 64; ++step) {
        const double a = std::floor(x);
        const long long ai = static_cast<long long>(a);
        const long long q2 = ai * q1 + q0;
        // Leaves before num and den change, so they keep the last convergent whose denominator
        // fits. 0.3 passes 0/1 and 1/3 on its way to 3/10.
        if (q2 > max_den || q2 <= 0) break;
        const long long p2 = ai * p1 + p0;
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        num = p1, den = q1;
        // The remainder is used up; going on would divide by zero or chase rounding noise.
        if (x - a < 1e-15) break;
        x = 1 / (x - a);
      }
    }
  }
  // The fraction may round up to one: 2.97 under "# ?/?" finds 1/1, which becomes 3 with no
  // fraction.
  if (has_integer && num == den) whole += 1, num = 0;
  std::string out;
  // A whole number shows spaces as wide as the fraction would be, so that columns stay aligned.
  const bool blank_fraction = has_integer && num == 0;
  std::vector<Tok> int_holders, num_holders;
  for (size_t k = 0; k < num_start; ++k)
    if (is_placeholder(toks[k].type)) int_holders.push_back(toks[k].type);
  for (size_t k = num_start; k < slash; ++k) num_holders.push_back(toks[k].type);
  std::string whole_digits = whole == 0 ? "" : std::to_string(static_cast<long long>(whole));
  // A zero integer part is left empty beside a fraction, but with the fraction blank too the cell
  // would show nothing, so zero is written out.
  if (whole == 0 && blank_fraction) whole_digits = "0";
  const auto int_fill = fill_integer(int_holders, whole_digits);
  const auto num_fill = fill_integer(num_holders, std::to_string(num));
  size_t ii = 0;
  for (size_t k = 0; k < toks.size(); ++k) {
    const Token& t = toks[k];
    if (k < num_start) {
      if (is_placeholder(t.type)) out += int_fill[ii++];
      else if (t.type == Tok::Literal)
        out += (whole == 0 && !blank_fraction && has_integer) ? std::string(t.text.size(), ' ') : t.text;
      else if (t.type == Tok::Percent)
        out += '%';
    } else if (k < slash) {
      out += blank_fraction ? std::string(num_fill[k - num_start].size(), ' ') : num_fill[k - num_start];
    } else if (k == slash) {
      out += blank_fraction ? " " : "/";
      std::string d = std::to_string(den);
      if (fixed_denominator == 0) {
        while (static_cast<int>(d.size()) < denom_digits) d += ' ';
      }
      out += blank_fraction ? std::string(d.size(), ' ') : d;
      // Jumps to the last token of the denominator, which has just been written.
      k = fixed_denominator ? after : after - 1;
    } else if (t.type == Tok::Literal) {
      out += t.text;
    }
  }
  return out;
}

// A non-negative number with `decimals` places, rounded half away from zero as spreadsheets show it,
// from its 15 significant digits so that binary noise (2.675 held as 2.67499...) does not decide.
std::string fixed_half_away(double v, int decimals) {
  // Fourteen decimals in exponent form are 15 significant digits. 2.675 with two places gives the
  // digits 2675 and zeros; point is 1, keep is 3, so "267" is followed by a 5 and becomes "268",
  // then 2.68.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.14e", v);
  std::string digits;
  const char* p = buf;
  for (; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') digits += *p;
  const long long point = std::atoll(p + 1) + 1;  // digits before the decimal point
  const long long keep = point + decimals;        // digits of round(v * 10^decimals)
  std::string whole;
  if (keep >= static_cast<long long>(digits.size())) {
    whole = digits + std::string(static_cast<size_t>(keep - static_cast<long long>(digits.size())), '0');
  } else if (keep >= 0) {
    whole = digits.substr(0, static_cast<size_t>(keep));
    // The carry runs left through nines: 9.99 with one place keeps "99", turns to "00" and gains a
    // leading 1, giving 10.0. With keep 0 the string is still empty, so 0.5 becomes 1.
    if (digits[static_cast<size_t>(keep)] >= '5') {
      size_t i = whole.size();
      while (i > 0 && whole[i - 1] == '9') whole[--i] = '0';
      if (i == 0) whole.insert(whole.begin(), '1');
      else
        ++whole[i - 1];
    }
  }
  const size_t first = whole.find_first_not_of('0');
  // Leading zeros go first, then just enough return to leave one digit before the point: "5" with
  // two places becomes "005", then 0.05.
  whole = first == std::string::npos ? "0" : whole.substr(first);
  if (decimals <= 0) return whole;
  if (whole.size() <= static_cast<size_t>(decimals))
    whole.insert(0, static_cast<size_t>(decimals) + 1 - whole.size(), '0');
  whole.insert(whole.size() - static_cast<size_t>(decimals), 1, '.');
  return whole;
}

std::string format_number(const Section& sec, double v) {
  const auto& toks = sec.tokens;
  bool has_slash = false, has_digits = false;
  for (size_t k = 0; k < toks.size(); ++k) {
    has_digits = has_digits || is_placeholder(toks[k].type);
    // A slash makes a fraction only with a placeholder right before it; any other slash is dropped
    // when a number is written.
    if (toks[k].type == Tok::Slash && k > 0 && is_placeholder(toks[k - 1].type)) has_slash = true;
  }
  if (has_slash) return format_fraction(sec, v);
  if (!has_digits) {
    // Only literal text (and maybe General).
    std::string out;
    for (const auto& t : toks) {
      if (t.type == Tok::General) out += number_to_text(v);
      else if (t.type == Tok::Percent)
        out += '%';
      else if (t.type != Tok::Comma)
        out += t.text;
    }
    return out;
  }
  int percents = 0;
  size_t point = toks.size(), exp = toks.size();
  for (size_t k = 0; k < toks.size(); ++k) {
    if (toks[k].type == Tok::Percent) ++percents;
    // Only the first point ahead of the exponent separates the decimals.
    if (toks[k].type == Tok::Point && point == toks.size() && exp == toks.size()) point = k;
    if (toks[k].type == Tok::Exp && exp == toks.size()) exp = k;
  }
  const size_t int_end = std::min(point, exp);
  // Commas right after the last integer placeholder scale by thousands; commas between placeholders group.
  size_t last_int_holder = 0;
  bool any_int_holder = false;
  for (size_t k = 0; k < int_end; ++k)
    if (is_placeholder(toks[k].type)) last_int_holder = k, any_int_holder = true;
  int scale_commas = 0;
  bool grouping = false;
  for (size_t k = 0; k < int_end; ++k) {
    if (toks[k].type != Tok::Comma) continue;
    // In "#,##0," the first comma groups and the last one scales: 1234567 becomes 1234.567 and
    // shows as 1,235.
    if (any_int_holder && k > last_int_holder) ++scale_commas;
    else
      grouping = true;
  }
  // Scaling commas may also follow the decimals: "0.0,," .
  for (size_t k = point; k < exp && k < toks.size(); ++k)
    if (toks[k].type == Tok::Comma) ++scale_commas;
  // Percent signs and scaling commas act before rounding, so the decimals apply to the number as
  // shown.
  for (int p = 0; p < percents; ++p) v *= 100;
  for (int c = 0; c < scale_commas; ++c) v /= 1000;

  std::vector<Tok> int_holders, dec_holders, exp_holders;
  for (size_t k = 0; k < toks.size(); ++k) {
    if (!is_placeholder(toks[k].type)) continue;
    if (k < int_end) int_holders.push_back(toks[k].type);
    else if (k < exp)
      dec_holders.push_back(toks[k].type);
    else
      exp_holders.push_back(toks[k].type);
  }
  long long exponent = 0;
  // Zero has no logarithm and keeps the exponent 0.
  if (exp < toks.size() && v != 0) {
    exponent = static_cast<long long>(std::floor(std::log10(v)));
    // Several integer placeholders beginning with "#" tie the exponent to multiples of their
    // count. 12345 under "##0.0E+0" has exponent 4, lowered to 3, and shows 12.3E+3. Flooring
    // keeps this right below one: 0.05 goes from -2 to -3 and shows 50.0E-3.
    const long long step =
        int_holders.size() > 1 && int_holders.front() == Tok::Hash ? static_cast<long long>(int_holders.size()) : 1;
    if (step > 1)
      exponent = static_cast<long long>(std::floor(static_cast<double>(exponent) / static_cast<double>(step))) * step;
    else if (int_holders.size() > 1)
      exponent -= static_cast<long long>(int_holders.size()) - 1;
    v /= std::pow(10.0, static_cast<double>(exponent));
    // Rounding may carry the mantissa to the next power.
    if (step == 1 && int_holders.size() <= 1 &&
        std::atof(fixed_half_away(v, static_cast<int>(dec_holders.size())).c_str()) >= 10) {
      // 9.99 under "0.0E+0" would round to 10.0; dividing once more gives 1.0E+1.
      v /= 10;
      ++exponent;
    }
  }
  const std::string fixed = fixed_half_away(v, static_cast<int>(dec_holders.size()));
  const auto dot = fixed.find('.');
  std::string int_digits = fixed.substr(0, dot);
  std::string dec_digits = dot == std::string::npos ? "" : fixed.substr(dot + 1);
  // Lets "#.00" show .50; a "0" placeholder puts the zero back.
  if (int_digits == "0") int_digits.clear();
  // Integer part: grouped as a block, or placeholder by placeholder.
  std::vector<std::string> int_fill;
  if (grouping) {
    // Counts the placeholders from the first "0" on as the least number of digits: "0,000" asks
    // for four, so 12 becomes 0,012.
    size_t zeros = 0;
    bool seen_zero = false;
    for (auto t : int_holders) {
      seen_zero = seen_zero || t == Tok::Zero;
      if (seen_zero) ++zeros;
    }
    std::string digits = int_digits;
    if (digits.size() < zeros) digits.insert(0, zeros - digits.size(), '0');
    int_fill.assign(int_holders.size(), "");
    // The whole grouped number sits in the first placeholder and the others stay empty, so a
    // literal between them comes out after the number.
    if (!int_fill.empty()) int_fill[0] = group_thousands(digits);
  } else {
    int_fill = fill_integer(int_holders, int_digits);
  }
  // Past the last nonzero decimal "#" shows nothing and "?" a space, while "0" still shows its
  // digit: 1.5 under "0.0##" is 1.5.
  size_t last_significant = 0;
  for (size_t i = 0; i < dec_digits.size(); ++i)
    if (dec_digits[i] != '0') last_significant = i + 1;
  std::string exp_digits = std::to_string(exponent < 0 ? -exponent : exponent);
  if (exp_digits.size() < exp_holders.size()) exp_digits.insert(0, exp_holders.size() - exp_digits.size(), '0');

  std::string out;
  size_t ii = 0, di = 0;
  bool exp_written = false;
  for (size_t k = 0; k < toks.size(); ++k) {
    const Token& t = toks[k];
    switch (t.type) {
      case Tok::Literal: out += t.text; break;
      case Tok::Zero:
      case Tok::Hash:
      case Tok::Question:
        if (k < int_end) {
          out += int_fill[ii++];
        } else if (k < exp) {
          const size_t i = di++;
          if (i < last_significant || t.type == Tok::Zero) out += dec_digits[i];
          else if (t.type == Tok::Question)
            out += ' ';
        } else if (!exp_written) {
          // The first exponent placeholder writes every digit, already padded to the number of
          // placeholders; the rest write nothing.
          out += exp_digits;
          exp_written = true;
        }
        break;
      case Tok::Point: out += '.'; break;
      case Tok::Percent: out += '%'; break;
      case Tok::Exp:
        out += 'E';
        // A minus is always shown, a plus only when the code says "E+".
        if (exponent < 0) out += '-';
        else if (t.text == "+")
          out += '+';
        break;
      case Tok::General: out += number_to_text(v); break;
      // Commas have already done their work as grouping or scaling.
      case Tok::At:
      case Tok::Comma:
      case Tok::Slash: break;
      default: out += t.text; break;
    }
  }
  return out;
}

// Only "@" and literals count for text; digit and date tokens are passed over.
std::string format_text_section(const Section& sec, const std::string& text) {
  std::string out;
  for (const auto& t : sec.tokens) {
    if (t.type == Tok::At) out += text;
    else if (t.type == Tok::Literal)
      out += t.text;
  }
  return out;
}

}  // namespace

bool is_date_format(std::string_view code) {
  const auto sections = parse_sections(code);
  // The first section alone decides, so a date in a later section is not noticed.
  return !sections.empty() && sections.front().is_date;
}

bool shows_elapsed_time_only(std::string_view code) {
  const auto sections = parse_sections(code);
  return !sections.empty() && elapsed_time_only(sections.front());
}

std::string format_value(const Value& value, std::string_view code, bool date1904) {
  // Blanks, booleans and errors ignore the code altogether.
  if (is_blank(value)) return "";
  if (is_bool(value)) return std::get<bool>(value) ? "TRUE" : "FALSE";
  if (is_error(value)) return std::string(error_text(std::get<CellError>(value)));
  if (!is_number(value) && !is_text(value)) return "";
  std::vector<Section> sections = parse_sections(code);
  // Keeps sections[0] below valid when the split yields nothing.
  if (sections.empty()) sections.push_back(parse_section("General"));
  if (is_text(value)) {
    const auto& text = std::get<std::string>(value);
    // The fourth section is for text. Without it only a lone section holding "@" changes text;
    // otherwise text passes unchanged.
    if (sections.size() >= 4) return format_text_section(sections[3], text);
    if (sections.size() == 1 && sections[0].has_at) return format_text_section(sections[0], text);
    return text;
  }
  const double v = std::get<double>(value);
  if (!std::isfinite(v)) return "#NUM!";
  const Section* sec = &sections[0];
  bool show_sign = true;
  // At most three sections compete for a number, as the fourth belongs to text.
  const size_t n = std::min<size_t>(sections.size(), 3);
  // A condition on either of the first two sections switches off the choice by sign. The first
  // match wins, and a later section without a match to make takes the rest. With none left the
  // cell fills with "#": "[>100]0" does so for 5.
  const bool conditional = sections[0].condition || (n > 1 && sections[1].condition);
  if (conditional) {
    if (sections[0].condition && sections[0].condition->matches(v)) sec = &sections[0];
    else if (n > 1 && sections[1].condition && sections[1].condition->matches(v))
      sec = &sections[1];
    else if (n > 2)
      sec = &sections[2];
    else if (n > 1 && !sections[1].condition)
      sec = &sections[1];
    else
      return std::string(11, '#');
    // A section chosen for negatives by its own condition shows the number without its sign.
    show_sign = !(sec->condition && sec->condition->op.starts_with("<") && sec->condition->value <= 0);
  } else if (v < 0 && n >= 2) {
    sec = &sections[1];
    // The section for negatives brings its own marking: -5 under "0;(0)" shows (5).
    show_sign = false;
  } else if (v == 0 && n >= 3) {
    sec = &sections[2];
  }
  // Gets v with its sign, since format_date itself refuses negative values.
  if (sec->is_date) return format_date(*sec, v, date1904);
  // A text format ("@") given a number shows the number as it is.
  if (sec->has_at && std::none_of(sec->tokens.begin(), sec->tokens.end(),
                                  [](const Token& t) { return is_placeholder(t.type) || t.type == Tok::General; }))
    return number_to_text(v);
  // Only a section that is nothing but General goes this way; with text beside it, as in General"
  // kg", format_number writes both.
  if (sec->is_general && sec->tokens.size() == 1) {
    const std::string text = number_to_text(std::fabs(v));
    return (v < 0 && show_sign) ? "-" + text : text;
  }
  std::string body = format_number(*sec, std::fabs(v));
  if (v < 0 && show_sign) return "-" + body;
  return body;
}

}  // namespace formula
