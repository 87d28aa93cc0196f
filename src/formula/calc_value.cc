/*
 * Converts cell values for the formula engine, between numbers, text, truth values and errors, and
 * puts two values in order. Text on its way to a number goes from to_number to parse_number_text,
 * which strips sign, currency and percent marks and then tries a plain number, a mixed fraction
 * and finally a date or time. The parsers answer unreadable text with nullopt, which to_number
 * turns into CellError::Value, while an error passed to a conversion comes back unchanged. Results
 * depend on the arguments alone, except that a date without a year takes the current one from the
 * program's clock. The one object kept between calls is a collator for each thread, used to order
 * texts.
 */
#include "formula/calc_value.h"

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "formula/date_serial.h"
#include "util/clock.h"
#include "util/text.h"

namespace formula {

namespace {
struct ErrorName {
  CellError kind;
  std::string_view text;
  std::string_view description;
};
// error_text and error_description index this table by the enumerator's numeric value, so the rows
// must stand in the order of CellError's enumerators. A new kind needs its row at the matching
// place and a larger array size.
constexpr std::array<ErrorName, 12> error_names{{
    {CellError::Ref, "#REF!", "Invalid reference"},
    {CellError::Name, "#NAME?", "Name not recognized"},
    {CellError::Value, "#VALUE!", "Wrong data type"},
    {CellError::Div0, "#DIV/0!", "Divide by zero"},
    {CellError::NA, "#N/A", "Value not available"},
    {CellError::Num, "#NUM!", "Invalid number"},
    {CellError::Error, "#ERROR!", "Formula could not be evaluated"},
    {CellError::NotImplemented, "#N/IMPL", "Function not implemented"},
    {CellError::Spill, "#SPILL!", "Result cannot spill"},
    {CellError::Calc, "#CALC!", "Calculation error"},
    {CellError::Circular, "#CIRC!", "Circular reference"},
    {CellError::Null, "#NULL!", "Null intersection"},
}};

// Folds only the ASCII letters a to z; other bytes must match exactly. The length test comes
// first, so b[i] stays in range in the loop. Error names, AM and PM, month and weekday names and
// TRUE and FALSE are all matched through it.
bool ascii_upper_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

std::string_view error_text(CellError kind) { return error_names[static_cast<size_t>(kind)].text; }
std::string_view error_description(CellError kind) { return error_names[static_cast<size_t>(kind)].description; }

std::optional<CellError> error_from_text(std::string_view text) {
  // The spelling of Excel's file format: "#GETTING_DATA" and others that have no kind of their own
  // stay unrecognized.
  for (const auto& e : error_names)
    if (ascii_upper_equal(e.text, text)) return e.kind;
  return std::nullopt;
}

// Moves the cells into the new array without comparing their number with rows and cols; the caller
// has to pass dimensions that fit.
ArrayPtr make_array(std::int32_t rows, std::int32_t cols, std::vector<Value> cells) {
  auto a = std::make_shared<Array>();
  a->rows = rows;
  a->cols = cols;
  a->cells = std::move(cells);
  return a;
}

// Writes at most 15 significant digits, without trailing zeros, so 0.1+0.2 gives "0.3". The digits
// and the exponent are taken from printf's scientific form and laid out again, as a plain decimal
// for exponents from -9 to 14 and in E notation outside that range.
std::string number_to_text(double number) {
  // Catches negative zero too, which would otherwise come out as "-0".
  if (number == 0) return "0";
  if (!std::isfinite(number)) return "#NUM!";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.14e", number);
  // buf: d.dddddddddddddde±XX -> digits and exponent, already rounded to 15 significant digits.
  std::string text(buf);
  const auto e_pos = text.find('e');
  // Read after rounding, which can raise it: 999999999999999.9 rounds to 1.00000000000000e+15 and
  // so is written "1E+15".
  const int exponent = std::atoi(text.c_str() + e_pos + 1);
  std::string digits;
  for (size_t i = 0; i < e_pos; ++i)
    if (text[i] >= '0' && text[i] <= '9') digits += text[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const bool negative = number < 0;
  std::string out = negative ? "-" : "";
  // 1e15 becomes "1E+15" and 1.5e-10 becomes "1.5E-10"; the exponent has at least two digits and
  // always a sign.
  if (exponent >= 15 || exponent < -9) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "E%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + ebuf;
  }
  // The first digit stands at decimal place -exponent, so one zero fewer than that goes before it:
  // 0.00012 has exponent -4 and digits "12", giving "0." + "000" + "12".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const auto int_len = static_cast<size_t>(exponent) + 1;
  // The zeros dropped from the end of the digits are put back where they belong to the integer
  // part: 1200 has digits "12" and int_len 4, so two zeros follow. With 1234.5 the digits "12345"
  // are longer than int_len, and the point goes after the fourth.
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

namespace {

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty text counts as no digits, which is how the callers refuse a missing field such as the
// minutes of "12:".
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads an unsigned number. The loop checks the shape and drops the commas, then strtod converts
// what is left; it can't be given the raw text, since it would also take forms such as "inf" or
// hexadecimal.
std::optional<double> parse_plain_number(std::string_view s) {
  // Thousands separators are accepted between digit groups only.
  std::string cleaned;
  bool seen_digit = false, seen_point = false, seen_exp = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ',') {
      if (!seen_digit || seen_point || seen_exp) return std::nullopt;
      continue;
    }
    if (c >= '0' && c <= '9') seen_digit = true;
    else if (c == '.') {
      if (seen_point || seen_exp) return std::nullopt;
      seen_point = true;
    } else if (c == 'e' || c == 'E') {
      if (!seen_digit || seen_exp) return std::nullopt;
      seen_exp = true;
    } else if ((c == '+' || c == '-') && i > 0 && (s[i - 1] == 'e' || s[i - 1] == 'E')) {
    } else {
      // A leading sign ends up here as well: parse_number_text takes it off beforehand, and a sign
      // is accepted only straight after the exponent's letter.
      return std::nullopt;
    }
    cleaned += c;
  }
  if (!seen_digit) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(cleaned.c_str(), &end);
  // An exponent without digits, as in "1e", makes strtod stop before the 'e', so the end pointer
  // shows the leftover. "1e999" overflows to infinity and is refused too.
  if (end != cleaned.c_str() + cleaned.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Gives the time as a fraction of a day. Hours without AM or PM may go past 24, so "25:30" is
// 91800 / 86400 = 1.0625.
std::optional<double> parse_time_text(std::string_view s) {
  std::string_view rest = s;
  // -1 means no suffix was found, 0 AM and 1 PM.
  int pm = -1;
  auto strip_suffix = [&](std::string_view suffix, int value) {
    if (rest.size() >= suffix.size() && ascii_upper_equal(rest.substr(rest.size() - suffix.size()), suffix)) {
      rest = trim_spaces(rest.substr(0, rest.size() - suffix.size()));
      pm = value;
      return true;
    }
    return false;
  };
  if (!strip_suffix("AM", 0) && !strip_suffix("PM", 1)) {
    strip_suffix("A", 0) || strip_suffix("P", 1);
  }
  double parts[3] = {0, 0, 0};
  int count = 0;
  size_t pos = 0;
  while (pos <= rest.size() && count < 3) {
    const auto colon = rest.find(':', pos);
    const auto field = rest.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    // Only the third field, the seconds, may have a fraction; hours and minutes are whole numbers
    // of at most four digits.
    if (count == 2) {
      auto v = parse_plain_number(field);
      if (!v || field.find(',') != std::string_view::npos) return std::nullopt;
      parts[count++] = *v;
    } else {
      if (!all_digits(field) || field.size() > 4) return std::nullopt;
      parts[count++] = std::atof(std::string(field).c_str());
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  // A lone number is a time only with a suffix: "5 PM" is one, "5" is not.
  if (count < 2 && pm < 0) return std::nullopt;
  double h = parts[0];
  if (pm >= 0) {
    if (h > 12) return std::nullopt;  // "0 AM" is midnight, as "12 AM"
    // The remainder makes 12 into 0 before the half day is added, so "12 AM" is hour 0, "12 PM"
    // hour 12 and "1 PM" hour 13.
    h = std::fmod(h, 12) + (pm ? 12 : 0);
  }
  if (parts[1] >= 60 || parts[2] >= 60) return std::nullopt;
  return (h * 3600 + parts[1] * 60 + parts[2]) / 86400.0;
}

// A month written as its three-letter abbreviation or its full English name ("Sep" and "Sept" too).
int month_from_name(std::string_view name) {
  static constexpr std::array<std::string_view, 12> names{"JANUARY",   "FEBRUARY", "MARCH",    "APRIL",
                                                          "MAY",       "JUNE",     "JULY",     "AUGUST",
                                                          "SEPTEMBER", "OCTOBER",  "NOVEMBER", "DECEMBER"};
  for (size_t i = 0; i < names.size(); ++i)
    if (ascii_upper_equal(name, names[i]) || ascii_upper_equal(name, names[i].substr(0, 3)) ||
        (i == 8 && ascii_upper_equal(name, "SEPT")))
      return static_cast<int>(i) + 1;
  return 0;
}

// The text conversions reach no evaluation and so no clock handed in; they read the program's own.
int current_year() {
  // Text such as "Jan 15" therefore converts to a different serial once the clock's year changes.
  const auto today = std::chrono::floor<std::chrono::days>(util::system_clock().calendar_now());
  return static_cast<int>(std::chrono::year_month_day(today).year());
}

// Gives the serial of a day that exists, or nullopt. The round trip through date_from_serial is
// the check on month lengths: the range test lets 31 April through, and it is refused because the
// serial's day does not come back as 31.
std::optional<double> date_of(int y, int m, int d, bool date1904) {
  // A year in the text is the year itself: DATE's reading of 0-1899 as years after 1900 is not meant.
  if (y < 1900 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const auto serial = serial_from_parts(y, m, d, date1904);
  if (!serial) return std::nullopt;
  const auto back = date_from_serial(*serial, date1904);
  if (!back || back->day != d) return std::nullopt;
  return serial;
}

// Two-digit years below 30 belong to the 2000s, the others to the 1900s: "29" is 2029 and "30" is
// 1930. The count of written digits decides, so "0029" stays 29, which date_of then refuses.
int full_year(int y, size_t written_digits) {
  if (written_digits <= 2) return y + (y < 30 ? 2000 : 1900);
  return y;
}

bool is_weekday_name(std::string_view word) {
  static constexpr std::array<std::string_view, 7> names{"MONDAY", "TUESDAY",  "WEDNESDAY", "THURSDAY",
                                                         "FRIDAY", "SATURDAY", "SUNDAY"};
  for (const auto name : names)
    if (ascii_upper_equal(word, name) || ascii_upper_equal(word, name.substr(0, 3))) return true;
  return false;
}

// The date as the field splitter reads it: runs of spaces as one, a leading weekday name dropped
// ("Monday, January 15, 2024"; the weekday is not checked against the date), and the period of an
// abbreviated month dropped ("Jan. 15, 2024").
std::string plain_date_text(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ' && !out.empty() && out.back() == ' ') continue;
    // Looks at the word written so far, from the last separator on; without a separator
    // find_last_of gives npos, and adding 1 wraps to 0, the start of the text. Other periods stay
    // in and make their field unreadable.
    if (s[i] == '.' && i > 0 && month_from_name(std::string_view(out).substr(out.find_last_of(" -/,") + 1)) &&
        (i + 1 == s.size() || s[i + 1] == ' '))
      continue;
    out += s[i];
  }
  // For "Monday, January 15, 2024" the word ends at 6, the comma moves rest to 7, and erasing
  // through the space there leaves "January 15, 2024". A weekday with nothing after it is left as
  // it is.
  const auto end = out.find_first_of(", ");
  if (end != std::string::npos && is_weekday_name(std::string_view(out).substr(0, end))) {
    size_t rest = end;
    if (out[rest] == ',') ++rest;
    if (rest < out.size() && out[rest] == ' ') out.erase(0, rest + 1);
  }
  return out;
}

std::optional<double> parse_date_text(std::string_view text, bool date1904) {
  // The fields below are views into this string, so it has to live until the function returns.
  const std::string plain = plain_date_text(text);
  const std::string_view s = plain;
  // Fields split on '-', '/', ' ' and ", " ("Jan 15, 2024").
  std::vector<std::string_view> fields;
  size_t start = 0;
  // Runs one past the last character so that the final field is stored too. A separator at the
  // start or the end leaves an empty field and refuses the text.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '-' || s[i] == '/' || s[i] == ' ' || s[i] == ',') {
      if (i == start) {
        // Only ", " may put two separators side by side.
        if (i < s.size() && s[i] == ' ' && i > 0 && s[i - 1] == ',') {
          start = i + 1;
          continue;
        }
        return std::nullopt;
      }
      fields.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  if (fields.size() < 2 || fields.size() > 3) return std::nullopt;
  // Caps long fields before atoi could overflow; 100000 fails date_of's checks when used as a
  // month or a day.
  auto num = [](std::string_view f) { return f.size() > 5 ? 100000 : std::atoi(std::string(f).c_str()); };
  const bool d0 = all_digits(fields[0]), d1 = all_digits(fields[1]);
  const int m0 = month_from_name(fields[0]), m1 = month_from_name(fields[1]);
  if (fields.size() == 3) {
    const bool d2 = all_digits(fields[2]);
    if (!d2) return std::nullopt;
    const int y = full_year(num(fields[2]), fields[2].size());
    // The four-digit year has to be tried before the month-first reading, or "2024/3/1" would be
    // taken as month 2024. Otherwise two leading numbers are month, then day: "3/1/2024" is 1
    // March.
    if (d0 && fields[0].size() == 4 && d1) return date_of(num(fields[0]), num(fields[1]), num(fields[2]), date1904);
    if (d0 && d1) return date_of(y, num(fields[0]), num(fields[1]), date1904);
    if (d0 && m1) return date_of(y, m1, num(fields[0]), date1904);
    if (m0 && d1) return date_of(y, m0, num(fields[1]), date1904);
    return std::nullopt;
  }
  // Two fields: a day of the current year ("1/2", "Jan 15", "15-Jan"), or the first day of a month of a
  // year ("1/2024", "January 2024").
  int month = 0;
  std::string_view other;
  if (d0 && d1) month = num(fields[0]), other = fields[1];
  else if (m0 && d1)
    month = m0, other = fields[1];
  else if (d0 && m1)
    month = m1, other = fields[0];
  else
    return std::nullopt;
  const int n = num(other);
  // A day of the current year goes first, so "Jan 15" is a day. "Jan 45" fails as a day and goes
  // on to be read as January 1945, while "2/30" fails both readings, since 30 is not above 31.
  if (other.size() <= 2) {
    if (auto day = date_of(current_year(), month, n, date1904)) return day;
  }
  if (d0 && m1) return std::nullopt;  // "15-Jan" names a day, never a year
  if (n > 31 || other.size() > 2) return date_of(full_year(n, other.size()), month, 1, date1904);
  return std::nullopt;
}

// "1 1/2": a whole number, a space and a proper fraction.
std::optional<double> parse_mixed_fraction(std::string_view s) {
  const auto space = s.find(' ');
  const auto slash = s.find('/');
  if (space == std::string_view::npos || slash == std::string_view::npos || slash < space) return std::nullopt;
  const auto whole = s.substr(0, space), top = trim_spaces(s.substr(space + 1, slash - space - 1)),
             bottom = s.substr(slash + 1);
  // Up to 15 digits, a whole number is held exactly by a double.
  if (!all_digits(whole) || !all_digits(top) || !all_digits(bottom) || whole.size() > 15 || top.size() > 15 ||
      bottom.size() > 15)
    return std::nullopt;
  const double n = std::atof(std::string(top).c_str()), d = std::atof(std::string(bottom).c_str());
  if (d == 0 || n >= d) return std::nullopt;
  return std::atof(std::string(whole).c_str()) + n / d;
}

}  // namespace

// Accepts the forms a user may type: "(5)" is -5, "-$5" and "$-5" are -5, "12%" is 0.12. The marks
// come off from the outside in, parentheses, sign, currency, then percent, and each step trims the
// spaces it uncovers.
std::optional<double> parse_number_text(std::string_view text, bool date1904) {
  std::string_view s = trim_spaces(text);
  if (s.empty()) return std::nullopt;
  bool negative = false;
  bool parens = false;
  // A single character can't be both '(' and ')', so the text has at least two and the length
  // passed to substr doesn't wrap.
  if (s.front() == '(' && s.back() == ')') {
    parens = true;
    s = trim_spaces(s.substr(1, s.size() - 2));
  }
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s = trim_spaces(s.substr(1));
  }
  if (!s.empty() && s.front() == '$') {
    s = trim_spaces(s.substr(1));
    // "$-5" as well as "-$5".
    if (!negative && !s.empty() && (s.front() == '-' || s.front() == '+')) {
      negative = s.front() == '-';
      s = trim_spaces(s.substr(1));
    }
  }
  double scale = 1;
  if (!s.empty() && s.back() == '%') {
    scale = 0.01;
    s = trim_spaces(s.substr(0, s.size() - 1));
  }
  if (s.empty()) return std::nullopt;
  if (auto v = parse_plain_number(s)) {
    double r = *v * scale;
    // A minus sign inside parentheses cancels them: "(-5)" gives 5.
    return (negative != parens) ? -r : r;
  }
  // Has to come before the date reading, which would split "1 1/2" into three fields and take it
  // as 1 January 2002. A fraction without a whole number, such as "3/4", is left to the dates and
  // becomes 4 March.
  if (auto f = parse_mixed_fraction(s)) {
    const double r = *f * scale;
    return (negative != parens) ? -r : r;
  }
  // Dates and times take no minus sign, parentheses or percent, so "-1/2" is no number at all.
  if (negative || parens || scale != 1) return std::nullopt;
  if (auto moment = parse_date_time_text(s, date1904)) return moment->serial;
  return std::nullopt;
}

// The result holds the serial, its time part, and whether the text had a date and a time.
// "2024-03-01 18:00" gives 45352 + 0.75 in the 1900 date system.
std::optional<DateTimeText> parse_date_time_text(std::string_view text, bool date1904) {
  const std::string_view s = trim_spaces(text);
  if (auto t = parse_time_text(s)) return DateTimeText{*t, *t, false, true};
  if (auto d = parse_date_text(s, date1904)) return DateTimeText{*d, 0, true, false};
  // A date followed by a time: "2024-03-01 13:45", "3/1/2024 1:45 PM", where the time starts at the
  // field holding the first ':', or "2024-03-01T13:45" as ISO 8601 writes it.
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Searching backwards from the first colon finds the space before "1:45" in "3/1/2024 1:45 PM",
  // not the one before "PM".
  auto split = s.rfind(' ', colon);
  const auto iso = s.find_first_of("Tt");
  // Digits are required on both sides of the T, so the letter in "Oct 5 2024 1:30" does not split
  // the text. The colon lies beyond iso, which keeps iso + 1 inside the text.
  if (iso != std::string_view::npos && iso < colon && iso > 0 && all_digits(s.substr(iso - 1, 1)) &&
      all_digits(s.substr(iso + 1, 1)))
    split = iso;
  if (split == std::string_view::npos) return std::nullopt;
  auto d = parse_date_text(trim_spaces(s.substr(0, split)), date1904);
  auto t = parse_time_text(trim_spaces(s.substr(split + 1)));
  if (!d || !t) return std::nullopt;
  return DateTimeText{*d + *t, *t, true, true};
}

// The case numbers here, in to_text and in to_bool are positions in Value's list of alternatives:
// blank, number, truth value, text, error. Changing that order means changing all three switches.
// Whatever comes after the error has no single value and gives CellError::Value.
NumberOrError to_number(const Value& v, bool date1904) {
  switch (v.index()) {
    case 0: return 0.0;
    case 1: return std::get<double>(v);
    case 2: return std::get<bool>(v) ? 1.0 : 0.0;
    case 3: {
      auto n = parse_number_text(std::get<std::string>(v), date1904);
      if (!n) return CellError::Value;
      return *n;
    }
    case 4: return std::get<CellError>(v);
    default: return CellError::Value;
  }
}

std::variant<std::string, CellError> to_text(const Value& v) {
  switch (v.index()) {
    case 0: return std::string();
    case 1: return number_to_text(std::get<double>(v));
    case 2: return std::string(std::get<bool>(v) ? "TRUE" : "FALSE");
    case 3: return std::get<std::string>(v);
    case 4: return std::get<CellError>(v);
    default: return CellError::Value;
  }
}

// Text counts only as the whole word TRUE or FALSE, in either case; "1" and " TRUE" give
// CellError::Value, though the number 1 is true.
std::variant<bool, CellError> to_bool(const Value& v) {
  switch (v.index()) {
    case 0: return false;
    case 1: return std::get<double>(v) != 0;
    case 2: return std::get<bool>(v);
    case 3: {
      const auto& s = std::get<std::string>(v);
      if (ascii_upper_equal(s, "TRUE")) return true;
      if (ascii_upper_equal(s, "FALSE")) return false;
      return CellError::Value;
    }
    case 4: return std::get<CellError>(v);
    default: return CellError::Value;
  }
}

bool text_too_long(std::string_view text) {
  // UTF-8 never takes fewer bytes than UTF-16 takes units, so a text short enough in bytes needs
  // no counting.
  if (text.size() <= max_text_length) return false;
  size_t units = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    units += c >= 0xF0 ? 2 : 1;        // characters beyond the BMP take two units
  }
  return units > max_text_length;
}

// Texts that differ only in case fold to the same result. Outside ASCII the folding can change the
// length: "ß" becomes "ss".
std::string fold_case(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return util::ascii_lower(text);
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.foldCase();
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

bool plain_alphanumeric(std::string_view s) {
  for (unsigned char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// The collator of the root locale, told to ignore case but not accents: "a" equals "A", "é" sorts right
// after "e", and spaces and punctuation sort before digits and letters.
const icu::Collator* root_collator() {
  // Built on a thread's first use and owned by that thread, so callers must neither delete the
  // pointer nor hand it to another thread. If creation fails, the null is kept as well, and
  // compare_texts orders by bytes on that thread from then on.
  thread_local const std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
    c->setStrength(icu::Collator::SECONDARY);
    return c;
  }();
  return collator.get();
}

}  // namespace

// Returns 0 only when the folded texts are identical; the collator decides the order of different
// texts, never their equality.
int compare_texts(std::string_view a, std::string_view b) {
  const std::string x = fold_case(a), y = fold_case(b);
  if (x == y) return 0;
  auto bytes = [&] { return x < y ? -1 : 1; };
  // Letters and digits alone order the same by their folded bytes; that spares the collator.
  if (plain_alphanumeric(x) && plain_alphanumeric(y)) return bytes();
  const icu::Collator* collator = root_collator();
  if (!collator) return bytes();
  UErrorCode status = U_ZERO_ERROR;
  const auto order = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                           icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  // The collator can find no difference between texts whose folded forms differ, for instance by a
  // character it ignores. Bytes break the tie, so that sorting has a definite order.
  if (U_FAILURE(status) || order == UCOL_EQUAL) return bytes();
  return order == UCOL_LESS ? -1 : 1;
}

// Returns -1, 0 or 1, with numbers before texts, texts before truth values, and errors and the
// rest last. Numbers are compared exactly: 0.1+0.2 is greater than 0.3 here although
// number_to_text writes both as "0.3".
int compare_values(const Value& a, const Value& b) {
  // Rank of the type in Excel's sort order; a blank takes the type of the other side.
  auto rank = [](const Value& v) {
    if (is_number(v)) return 0;
    if (is_text(v)) return 1;
    if (is_bool(v)) return 2;
    return 3;
  };
  if (is_blank(a) && is_blank(b)) return 0;
  // A blank equals an empty text, FALSE and 0, and comes before other texts and TRUE. Against a
  // number or an error it is compared as 0.0, which is not blank, so the recursion ends after one
  // step.
  if (is_blank(a)) {
    if (is_text(b)) return std::get<std::string>(b).empty() ? 0 : -1;
    if (is_bool(b)) return std::get<bool>(b) ? -1 : 0;
    return compare_values(Value(0.0), b);
  }
  if (is_blank(b)) return -compare_values(b, a);
  const int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) {
    const double x = std::get<double>(a), y = std::get<double>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (ra == 1) return compare_texts(std::get<std::string>(a), std::get<std::string>(b));
  if (ra == 2) return static_cast<int>(std::get<bool>(a)) - static_cast<int>(std::get<bool>(b));
  // Two values of the last rank, such as two different errors, count as equal.
  return 0;
}

}  // namespace formula
