#include "formula/text_functions.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "formula/criteria.h"
#include "formula/date_serial.h"
#include "formula/evaluator.h"
#include "formula/function_arguments.h"
#include "formula/number_format_display.h"
#include "formula/utf16.h"

namespace formula {

namespace {

using Args = std::span<const Value>;

Value text_result(std::string s) {
  if (text_too_long(s)) return CellError::Value;
  return s;
}

Value fn_len(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(s, ev, args[0]);
  return static_cast<double>(utf16(s).length());
}

// LEFT and RIGHT: how many characters to take, one unless given.
template <bool FromRight>
Value take_end(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(s, ev, args[0]);
  double n = 1;
  if (args.size() > 1 && !is_blank(args[1])) {
    NUMBER_OR_RETURN(k, ev, args[1]);
    n = std::trunc(k);
  }
  if (n < 0) return CellError::Value;
  const auto u = utf16(s);
  const auto take = static_cast<std::int32_t>(std::min<double>(n, u.length()));
  return utf8(u.tempSubString(FromRight ? u.length() - take : 0, take));
}

Value fn_mid(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(s, ev, args[0]);
  NUMBER_OR_RETURN(start, ev, args[1]);
  NUMBER_OR_RETURN(count, ev, args[2]);
  if (start < 1 || count < 0) return CellError::Value;
  const auto u = utf16(s);
  if (start > u.length()) return std::string();
  const auto from = static_cast<std::int32_t>(std::trunc(start)) - 1;
  const auto take = static_cast<std::int32_t>(std::min<double>(std::trunc(count), u.length() - from));
  return utf8(u.tempSubString(from, take));
}

// Text case-folded one character at a time, with the position in the original text each unit came from
// (one entry more at the end: the original length).
struct FoldedText {
  icu::UnicodeString text;
  std::vector<std::int32_t> origin;

  bool starts_character(std::int32_t at) const {
    return at == 0 || origin[static_cast<size_t>(at)] != origin[static_cast<size_t>(at) - 1];
  }
};

FoldedText fold_with_origins(const icu::UnicodeString& original) {
  FoldedText out;
  for (std::int32_t i = 0; i < original.length();) {
    const UChar32 c = original.char32At(i);
    icu::UnicodeString unit(c);
    unit.foldCase();
    out.text.append(unit);
    out.origin.insert(out.origin.end(), static_cast<size_t>(unit.length()), i);
    i += U16_LENGTH(c);
  }
  out.origin.push_back(original.length());
  return out;
}

template <bool CaseSensitive>
Value find_or_search(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(needle, ev, args[0]);
  TEXT_OR_RETURN(hay, ev, args[1]);
  double start = 1;
  if (args.size() > 2 && !is_blank(args[2])) {
    NUMBER_OR_RETURN(s, ev, args[2]);
    start = std::trunc(s);
  }
  const auto h = utf16(hay);
  if (start < 1 || start > h.length() + 1) return CellError::Value;
  const auto from = static_cast<std::int32_t>(start) - 1;
  if (needle.empty()) return start;
  if (CaseSensitive) {
    const auto at = h.indexOf(utf16(needle), from);
    if (at < 0) return CellError::Value;
    return static_cast<double>(at + 1);
  }
  // A "~" that ends the search text escapes nothing: it is a "~" itself, not an escape of the "*" added here.
  size_t tildes = 0;
  while (tildes < needle.size() && needle[needle.size() - 1 - tildes] == '~') ++tildes;
  const std::string pattern = fold_case(needle) + (tildes % 2 == 1 ? "~*" : "*");
  const bool wild = needle.find_first_of("*?~") != std::string::npos;
  const auto folded_needle = utf16(fold_case(needle));
  const FoldedText folded = fold_with_origins(h);
  const auto folded_from = static_cast<std::int32_t>(
      std::lower_bound(folded.origin.begin(), folded.origin.end(), from) - folded.origin.begin());
  // Folding may lengthen the text ("İ" folds to two units): positions found in the folded text are
  // given as the positions of the user's characters they came from.
  if (!wild) {
    const auto at = folded.text.indexOf(folded_needle, folded_from);
    if (at < 0) return CellError::Value;
    return static_cast<double>(folded.origin[static_cast<size_t>(at)] + 1);
  }
  for (std::int32_t i = folded_from; i < folded.text.length(); ++i)
    if (folded.starts_character(i) && wildcard_match(pattern, utf8(folded.text.tempSubString(i))))
      return static_cast<double>(folded.origin[static_cast<size_t>(i)] + 1);
  return CellError::Value;
}

Value fn_substitute(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(text, ev, args[0]);
  TEXT_OR_RETURN(old_text, ev, args[1]);
  TEXT_OR_RETURN(new_text, ev, args[2]);
  double instance = 0;
  if (args.size() > 3 && !is_blank(args[3])) {
    NUMBER_OR_RETURN(n, ev, args[3]);
    instance = std::trunc(n);
    if (instance < 1) return CellError::Value;
  }
  if (old_text.empty()) return text;
  std::string out;
  size_t pos = 0;
  double seen = 0;
  while (true) {
    const auto at = text.find(old_text, pos);
    if (at == std::string::npos) break;
    ++seen;
    out.append(text, pos, at - pos);
    out += (instance == 0 || seen == instance) ? new_text : old_text;
    pos = at + old_text.size();
  }
  out.append(text, pos, std::string::npos);
  return text_result(std::move(out));
}

Value fn_replace(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(text, ev, args[0]);
  NUMBER_OR_RETURN(start, ev, args[1]);
  NUMBER_OR_RETURN(count, ev, args[2]);
  TEXT_OR_RETURN(new_text, ev, args[3]);
  if (start < 1 || count < 0) return CellError::Value;
  auto u = utf16(text);
  const auto from = static_cast<std::int32_t>(std::min<double>(std::trunc(start) - 1, u.length()));
  const auto take = static_cast<std::int32_t>(std::min<double>(std::trunc(count), u.length() - from));
  u.replace(from, take, utf16(new_text));
  return text_result(utf8(u));
}

Value fn_trim(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(s, ev, args[0]);
  std::string out;
  for (char c : s) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Character by character, so that a text keeps its length ("ß" stays one character).
template <UChar32 (*Map)(UChar32)>
Value change_case(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(s, ev, args[0]);
  const auto u = utf16(s);
  icu::UnicodeString out;
  for (std::int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    out.append(Map(c));
    i += U16_LENGTH(c);
  }
  return utf8(out);
}

Value fn_proper(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(s, ev, args[0]);
  const auto u = utf16(s);
  icu::UnicodeString out;
  bool after_letter = false;
  for (std::int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    const bool letter = u_isalpha(c);
    out.append(letter ? (after_letter ? u_tolower(c) : u_toupper(c)) : c);
    after_letter = letter;
    i += U16_LENGTH(c);
  }
  return utf8(out);
}

Value fn_text(Evaluator& ev, Args args) {
  const Value v = ev.scalar(args[0]);
  if (is_error(v)) return v;
  TEXT_OR_RETURN(code, ev, args[1]);
  if (code.empty()) return std::string();
  auto shown = [&](double n) -> Value {
    // No date or time of day lies outside the calendar, and elapsed time cannot go below zero; elapsed
    // time has no upper limit. What a negative elapsed time shows as is not worked out here.
    if ((n < 0 || n >= max_serial_1900 + 1) && is_date_format(code)) {
      const bool elapsed = shows_elapsed_time_only(code);
      if (n < 0) return elapsed ? CellError::NotImplemented : CellError::Value;
      if (!elapsed) return CellError::Value;
    }
    return format_value(n, code, ev.date1904());
  };
  if (is_text(v)) {
    if (auto n = parse_number_text(std::get<std::string>(v), ev.date1904())) return shown(*n);
    return format_value(v, code, ev.date1904());
  }
  if (is_blank(v)) return shown(0.0);
  if (is_number(v)) return shown(std::get<double>(v));
  return format_value(v, code, ev.date1904());
}

Value fn_value(Evaluator& ev, Args args) {
  const Value v = ev.scalar(args[0]);
  if (is_error(v) || is_number(v)) return v;
  if (is_blank(v)) return 0.0;
  if (!is_text(v)) return CellError::Value;
  if (auto n = parse_number_text(std::get<std::string>(v), ev.date1904())) return *n;
  return CellError::Value;
}

// Every value of the arguments in reading order (ranges row by row), as text.
std::variant<std::vector<std::string>, CellError> texts_of(Evaluator& ev, Args args, bool keep_empty) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    ArrayPtr grid = is_area(a) || is_array(a) ? grid_arg(ev, a) : make_array(1, 1, {a});
    for (const auto& v : grid->cells) {
      auto t = to_text(v);
      if (auto* e = std::get_if<CellError>(&t)) return *e;
      if (keep_empty || !std::get<std::string>(t).empty()) out.push_back(std::move(std::get<std::string>(t)));
    }
  }
  return out;
}

Value fn_concat(Evaluator& ev, Args args) {
  auto parts = texts_of(ev, args, false);
  if (auto* e = std::get_if<CellError>(&parts)) return *e;
  std::string out;
  for (const auto& p : std::get<std::vector<std::string>>(parts)) out += p;
  return text_result(std::move(out));
}

Value fn_concatenate(Evaluator& ev, Args args) {
  std::string out;
  for (const auto& a : args) {
    TEXT_OR_RETURN(s, ev, a);
    out += s;
  }
  return text_result(std::move(out));
}

Value fn_textjoin(Evaluator& ev, Args args) {
  // Several delimiters (a range or an array) are used in turn.
  std::vector<std::string> delimiters;
  const ArrayPtr given = grid_arg(ev, args[0]);
  for (const auto& v : given->cells) {
    auto t = to_text(v);
    if (auto* e = std::get_if<CellError>(&t)) return *e;
    delimiters.push_back(std::move(std::get<std::string>(t)));
  }
  auto ignore = bool_arg(ev, args[1]);
  if (auto* e = std::get_if<CellError>(&ignore)) return *e;
  auto parts = texts_of(ev, args.subspan(2), !std::get<bool>(ignore));
  if (auto* e = std::get_if<CellError>(&parts)) return *e;
  std::string out;
  size_t joined = 0;
  for (const auto& p : std::get<std::vector<std::string>>(parts)) {
    if (joined > 0 && !delimiters.empty()) out += delimiters[(joined - 1) % delimiters.size()];
    out += p;
    ++joined;
    if (out.size() > 4 * max_text_length) return CellError::Value;
  }
  return text_result(std::move(out));
}

Value fn_rept(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(s, ev, args[0]);
  NUMBER_OR_RETURN(n, ev, args[1]);
  if (n < 0) return CellError::Value;
  const double times = std::trunc(n);
  if (s.empty() || times == 0) return std::string();
  if (static_cast<double>(utf16(s).length()) * times > static_cast<double>(max_text_length)) return CellError::Value;
  std::string out;
  for (double i = 0; i < times; ++i) out += s;
  return out;
}

Value fn_exact(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(a, ev, args[0]);
  TEXT_OR_RETURN(b, ev, args[1]);
  return a == b;
}

// Windows-1252 for 128-159; Latin-1 elsewhere. Zero marks the five undefined positions.
constexpr char16_t cp1252_high[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

Value fn_char(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n, ev, args[0]);
  const int code = static_cast<int>(std::trunc(n));
  if (code < 1 || code > 255) return CellError::Value;
  UChar32 c = code;
  if (code >= 128 && code < 160) c = cp1252_high[code - 128] ? cp1252_high[code - 128] : code;
  return utf8(icu::UnicodeString(c));
}

Value fn_code(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(s, ev, args[0]);
  if (s.empty()) return CellError::Value;
  const auto u = utf16(s);
  const UChar32 c = u.char32At(0);
  if (c < 128 || (c >= 160 && c < 256)) return static_cast<double>(c);
  for (int i = 0; i < 32; ++i)
    if (cp1252_high[i] == c) return static_cast<double>(128 + i);
  return 63.0;  // "?" stands for characters the code page lacks
}

Value fn_unichar(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(n, ev, args[0]);
  const double code = std::trunc(n);
  if (!(code >= 1 && code <= 0x10FFFF)) return CellError::Value;
  const auto c = static_cast<UChar32>(code);
  // Half of a surrogate pair is no character of its own.
  if (U_IS_SURROGATE(c)) return CellError::NA;
  return utf8(icu::UnicodeString(c));
}

Value fn_unicode(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(s, ev, args[0]);
  if (s.empty()) return CellError::Value;
  return static_cast<double>(utf16(s).char32At(0));
}

Value fn_clean(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(s, ev, args[0]);
  std::string out;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 32) out += c;
  return out;
}

Value fn_t(Evaluator& ev, Args args) {
  const Value v = ev.scalar(args[0]);
  if (is_error(v) || is_text(v)) return v;
  return std::string();
}

// FIXED and DOLLAR: the number with `decimals` places after `body` (the integer part's format), or
// rounded to tens, hundreds ... for negative places; negatives in `negative_marks` when given.
Value with_places(double x, double decimals, std::string body, std::string_view negative_marks) {
  if (decimals > 127) return CellError::Value;
  if (decimals < 0) {
    const double scale = std::pow(10.0, -decimals);
    x = std::round(x / scale) * scale;
    decimals = 0;
  }
  if (decimals > 0) body += "." + std::string(static_cast<size_t>(decimals), '0');
  const std::string code = negative_marks.empty() ? body : body + ";" + negative_marks[0] + body + negative_marks[1];
  return format_value(x, code, false);
}

Value fn_fixed(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  double decimals = 2;
  if (args.size() > 1 && !is_blank(args[1])) {
    NUMBER_OR_RETURN(d, ev, args[1]);
    decimals = std::trunc(d);
  }
  bool no_commas = false;
  if (args.size() > 2 && !is_blank(args[2])) {
    auto b = bool_arg(ev, args[2]);
    if (auto* e = std::get_if<CellError>(&b)) return *e;
    no_commas = std::get<bool>(b);
  }
  return with_places(x, decimals, no_commas ? "0" : "#,##0", "");
}

Value fn_dollar(Evaluator& ev, Args args) {
  NUMBER_OR_RETURN(x, ev, args[0]);
  double decimals = 2;
  if (args.size() > 1 && !is_blank(args[1])) {
    NUMBER_OR_RETURN(d, ev, args[1]);
    decimals = std::trunc(d);
  }
  return with_places(x, decimals, "$#,##0", "()");
}

// NUMBERVALUE: a number written with the given decimal and group separators, whatever the locale.
Value fn_numbervalue(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(text, ev, args[0]);
  std::string decimal = ".", group = ",";
  if (args.size() > 1 && !is_blank(args[1])) {
    TEXT_OR_RETURN(d, ev, args[1]);
    decimal = d;
  }
  if (args.size() > 2 && !is_blank(args[2])) {
    TEXT_OR_RETURN(g, ev, args[2]);
    group = g;
  }
  if (decimal.empty() || (!group.empty() && group.front() == decimal.front())) return CellError::Value;
  std::string plain;
  size_t percents = 0;
  bool seen_decimal = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == decimal.front()) {
      if (seen_decimal) return CellError::Value;
      seen_decimal = true;
      plain += '.';
    } else if (!group.empty() && c == group.front()) {
      if (seen_decimal) return CellError::Value;
    } else if (c == '%') {
      ++percents;
    } else if (percents > 0) {
      return CellError::Value;
    } else {
      plain += c;
    }
  }
  if (plain.empty()) return 0.0;
  const auto n = parse_number_text(plain, ev.date1904());
  if (!n || plain.find_first_of("/:") != std::string::npos) return CellError::Value;
  return finite_or_num(*n / std::pow(100.0, static_cast<double>(percents)));
}

// HYPERLINK shows its friendly name, or the address when it has none.
Value fn_hyperlink(Evaluator& ev, Args args) {
  const Value shown = ev.scalar(args.size() > 1 && !is_blank(args[1]) ? args[1] : args[0]);
  return is_blank(shown) ? Value(0.0) : shown;
}

// ENCODEURL: every byte of the text's UTF-8 form percent-encoded except letters, digits and "-_.~".
// Whether "!*'()" stay as they are is not settled by anything published, so a text holding one of them
// is not worked out.
Value fn_encodeurl(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(s, ev, args[0]);
  if (s.find_first_of("!*'()") != std::string::npos) return CellError::NotImplemented;
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (std::isalnum(b) != 0 && b < 0x80) out += ch;
    else if (ch == '-' || ch == '_' || ch == '.' || ch == '~')
      out += ch;
    else
      out += {'%', hex[b >> 4], hex[b & 15]};
  }
  return text_result(std::move(out));
}

// VALUETOTEXT and ARRAYTOTEXT: format 0 is the concise form (a text as it is), 1 the strict form that
// reads back as a formula constant (a text in quotes).
std::variant<bool, CellError> strict_format_arg(Evaluator& ev, Args args, size_t index) {
  if (args.size() <= index || is_blank(args[index])) return false;
  auto n = number_arg(ev, args[index]);
  if (auto* e = std::get_if<CellError>(&n)) return *e;
  const double format = std::trunc(std::get<double>(n));
  if (format != 0 && format != 1) return CellError::Value;
  return format == 1;
}

// A value as either form writes it; an empty cell is not worked out, as how it is written is not published.
std::optional<std::string> constant_text(const Value& v, bool strict) {
  if (const auto* d = std::get_if<double>(&v)) return number_to_text(*d);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "TRUE" : "FALSE";
  if (const auto* e = std::get_if<CellError>(&v)) return std::string(error_text(*e));
  const std::string* s = std::get_if<std::string>(&v);
  if (!s) return std::nullopt;
  if (!strict) return *s;
  std::string quoted = "\"";
  for (const char ch : *s) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return quoted + "\"";
}

Value fn_valuetotext(Evaluator& ev, Args args) {
  const auto strict = strict_format_arg(ev, args, 1);
  if (auto* e = std::get_if<CellError>(&strict)) return *e;
  auto text = constant_text(ev.scalar(args[0]), std::get<bool>(strict));
  if (!text) return CellError::NotImplemented;
  return text_result(std::move(*text));
}

Value fn_arraytotext(Evaluator& ev, Args args) {
  const auto strict_arg = strict_format_arg(ev, args, 1);
  if (auto* e = std::get_if<CellError>(&strict_arg)) return *e;
  const bool strict = std::get<bool>(strict_arg);
  const ArrayPtr grid = grid_arg(ev, args[0]);
  std::string out = strict ? "{" : "";
  for (std::int32_t r = 0; r < grid->rows; ++r)
    for (std::int32_t c = 0; c < grid->cols; ++c) {
      const auto text = constant_text(grid->at(r, c), strict);
      if (!text) return CellError::NotImplemented;
      if (r > 0 || c > 0) out += strict ? (c == 0 ? ";" : ",") : ", ";
      out += *text;
      if (text_too_long(out)) return CellError::Value;
    }
  if (strict) out += "}";
  return text_result(std::move(out));
}

// ---- TEXTBEFORE, TEXTAFTER, TEXTSPLIT: cutting text at delimiters ----

// Bounds on the work one call may ask for: every delimiter is looked for across the text, and a split
// into many rows of many columns is an array of rows times columns.
constexpr size_t max_delimiters = 1000;
constexpr size_t max_split_cells = 4'000'000;

// The delimiters of an argument (a text, or a range or array of texts), in UTF-16.
std::variant<std::vector<icu::UnicodeString>, CellError> delimiters_of(Evaluator& ev, const Value& arg, bool fold) {
  if (is_error(arg)) return std::get<CellError>(arg);
  std::vector<icu::UnicodeString> out;
  const ArrayPtr given = grid_arg(ev, arg);
  for (const auto& v : given->cells) {
    auto t = to_text(v);
    if (auto* e = std::get_if<CellError>(&t)) return *e;
    out.push_back(utf16(std::get<std::string>(t)));
    if (fold) out.back().foldCase();
  }
  return out;
}

// A delimiter found in a text: where it starts and how many code units it spans.
struct Cut {
  std::int32_t at, length;
};

// Folding code unit by code unit keeps every position of the folded text that of the original.
icu::UnicodeString folded_in_place(const icu::UnicodeString& text) {
  icu::UnicodeString out(text);
  for (std::int32_t i = 0; i < out.length(); ++i)
    out.setCharAt(i, static_cast<char16_t>(u_foldCase(out.charAt(i), U_FOLD_CASE_DEFAULT)));
  return out;
}

// Finds delimiters in a text going forwards or backwards. Each delimiter's last find is kept, so that a
// delimiter met rarely is not looked for again over the whole text at every step.
class DelimiterFinder {
 public:
  DelimiterFinder(const icu::UnicodeString& text, const std::vector<icu::UnicodeString>& delimiters)
      : text_(text), delimiters_(delimiters), found_(delimiters.size(), unknown) {}

  // The first delimiter that starts at or after `from` and ends by `to`; at one position the longest wins.
  std::optional<Cut> next(std::int32_t from, std::int32_t to) {
    std::optional<Cut> best;
    for (size_t i = 0; i < delimiters_.size(); ++i) {
      const auto& d = delimiters_[i];
      if (d.isEmpty()) continue;
      if (found_[i] == unknown || (found_[i] >= 0 && found_[i] < from) || forwards_ == false)
        found_[i] = text_.indexOf(d, from);
      const auto at = found_[i];
      if (at < 0 || at + d.length() > to) continue;
      if (!best || at < best->at || (at == best->at && d.length() > best->length)) best = Cut{at, d.length()};
    }
    forwards_ = true;
    return best;
  }

  // The last delimiter that ends at or before `end`; at one end position the longest wins.
  std::optional<Cut> previous(std::int32_t end) {
    std::optional<Cut> best;
    for (size_t i = 0; i < delimiters_.size(); ++i) {
      const auto& d = delimiters_[i];
      if (d.isEmpty() || d.length() > end) continue;
      if (found_[i] == unknown || found_[i] + d.length() > end || forwards_ == true)
        found_[i] = text_.lastIndexOf(d, 0, end);
      const auto at = found_[i];
      if (at < 0) continue;
      if (!best || at + d.length() > best->at + best->length ||
          (at + d.length() == best->at + best->length && d.length() > best->length))
        best = Cut{at, d.length()};
    }
    forwards_ = false;
    return best;
  }

 private:
  static constexpr std::int32_t unknown = -2;
  const icu::UnicodeString& text_;
  const std::vector<icu::UnicodeString>& delimiters_;
  std::vector<std::int32_t> found_;  // where each delimiter was last found, -1 for nowhere
  std::optional<bool> forwards_;
};

// TEXTBEFORE and TEXTAFTER: the text before or after the n-th delimiter, counted from the end when n is
// negative. With match_end the end of the text (the start, counting backwards) is one more delimiter.
template <bool Before>
Value text_around(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(text, ev, args[0]);
  double instance = 1, mode = 0, match_end = 0;
  for (auto [index, target] :
       {std::pair{size_t{2}, &instance}, std::pair{size_t{3}, &mode}, std::pair{size_t{4}, &match_end}})
    if (args.size() > index && !is_blank(args[index])) {
      NUMBER_OR_RETURN(n, ev, args[index]);
      *target = std::trunc(n);
    }
  if (mode != 0 && mode != 1) return CellError::Value;
  auto found = delimiters_of(ev, args[1], mode == 1);
  if (auto* e = std::get_if<CellError>(&found)) return *e;
  const auto& delimiters = std::get<std::vector<icu::UnicodeString>>(found);
  if (delimiters.size() > max_delimiters) return CellError::NotImplemented;
  const auto original = utf16(text);
  const auto length = original.length();
  if (instance == 0 || std::fabs(instance) > std::max(length, 1)) return CellError::Value;
  const bool empty_delimiter =
      std::any_of(delimiters.begin(), delimiters.end(), [](const auto& d) { return d.isEmpty(); });
  if (delimiters.empty()) return CellError::Value;
  auto piece = [&](Cut cut) -> Value {
    return Before ? utf8(original.tempSubString(0, cut.at)) : utf8(original.tempSubString(cut.at + cut.length));
  };
  if (empty_delimiter) {
    // An empty delimiter is met at once: at the start going forwards, at the end going backwards.
    // Which of the other delimiters would come before it further on is not worked out here.
    if (std::fabs(instance) != 1) return CellError::NotImplemented;
    return piece(instance > 0 ? Cut{0, 0} : Cut{length, 0});
  }
  const auto searched = mode == 1 ? folded_in_place(original) : original;
  DelimiterFinder finder(searched, delimiters);
  const auto wanted = static_cast<std::int64_t>(std::fabs(instance));
  std::optional<Cut> cut;
  std::int64_t seen = 0;
  if (instance > 0) {
    for (std::int32_t from = 0; seen < wanted; ++seen) {
      cut = finder.next(from, length);
      if (!cut) break;
      from = cut->at + cut->length;
    }
    if (seen == wanted - 1 && !cut && match_end != 0) return piece(Cut{length, 0});
  } else {
    for (std::int32_t end = length; seen < wanted; ++seen) {
      cut = finder.previous(end);
      if (!cut) break;
      end = cut->at;
    }
    if (seen == wanted - 1 && !cut && match_end != 0) return piece(Cut{0, 0});
  }
  if (seen == wanted && cut) return piece(*cut);
  if (args.size() > 5 && !is_blank(args[5])) return ev.scalar(args[5]);
  return CellError::NA;
}

// The pieces of searched[from, to) between delimiters, as cuts of the text; empty pieces are left out
// when asked.
std::vector<Cut> split_text(DelimiterFinder& finder, std::int32_t from, std::int32_t to, bool ignore_empty) {
  std::vector<Cut> pieces;
  while (true) {
    const auto cut = finder.next(from, to);
    const std::int32_t end = cut ? cut->at : to;
    if (!ignore_empty || end > from) pieces.push_back(Cut{from, end - from});
    if (!cut) break;
    from = cut->at + cut->length;
  }
  return pieces;
}

// TEXTSPLIT: a text cut into rows at the row delimiters and each row into columns at the column
// delimiters; short rows are padded (#N/A unless a padding value is given).
Value fn_textsplit(Evaluator& ev, Args args) {
  if (is_array(args[0]) || (is_area(args[0]) && !std::get<Area>(args[0]).single_cell()))
    return CellError::NotImplemented;  // one split per element would make an array of arrays
  TEXT_OR_RETURN(text, ev, ev.scalar(args[0]));
  double mode = 0;
  bool ignore_empty = false;
  if (args.size() > 3 && !is_blank(args[3])) {
    auto b = bool_arg(ev, args[3]);
    if (auto* e = std::get_if<CellError>(&b)) return *e;
    ignore_empty = std::get<bool>(b);
  }
  if (args.size() > 4 && !is_blank(args[4])) {
    NUMBER_OR_RETURN(m, ev, args[4]);
    mode = std::trunc(m);
  }
  if (mode != 0 && mode != 1) return CellError::Value;
  std::vector<icu::UnicodeString> columns_at, rows_at;
  for (auto [index, target] : {std::pair{size_t{1}, &columns_at}, std::pair{size_t{2}, &rows_at}}) {
    if (args.size() <= index || is_blank(args[index])) continue;
    auto found = delimiters_of(ev, args[index], mode == 1);
    if (auto* e = std::get_if<CellError>(&found)) return *e;
    *target = std::move(std::get<std::vector<icu::UnicodeString>>(found));
    if (target->size() > max_delimiters) return CellError::NotImplemented;
    for (const auto& d : *target)
      if (d.isEmpty()) return CellError::Value;
  }
  if (columns_at.empty() && rows_at.empty()) return CellError::Value;
  const Value pad = args.size() > 5 && !is_blank(args[5]) ? ev.scalar(args[5]) : Value(CellError::NA);
  const auto original = utf16(text);
  const auto searched = mode == 1 ? folded_in_place(original) : original;
  DelimiterFinder row_finder(searched, rows_at), column_finder(searched, columns_at);
  std::vector<std::vector<Cut>> grid;
  size_t width = 0;
  for (const auto& row : split_text(row_finder, 0, searched.length(), ignore_empty)) {
    grid.push_back(split_text(column_finder, row.at, row.at + row.length, ignore_empty));
    width = std::max(width, grid.back().size());
    if (grid.size() * width > max_split_cells) return CellError::NotImplemented;
  }
  if (grid.empty() || width == 0) return CellError::Calc;
  std::vector<Value> cells;
  cells.reserve(grid.size() * width);
  for (const auto& row : grid)
    for (size_t c = 0; c < width; ++c)
      cells.push_back(c < row.size() ? Value(utf8(original.tempSubString(row[c].at, row[c].length))) : pad);
  if (cells.size() == 1) return cells.front();
  return make_array(static_cast<std::int32_t>(grid.size()), static_cast<std::int32_t>(width), std::move(cells));
}

}  // namespace

void add_text_functions(std::vector<FunctionCode>& t) {
  t.push_back({"LEN", fn_len});
  t.push_back({"LEFT", take_end<false>});
  t.push_back({"RIGHT", take_end<true>});
  t.push_back({"MID", fn_mid});
  t.push_back({"FIND", find_or_search<true>});
  t.push_back({"SEARCH", find_or_search<false>});
  t.push_back({"SUBSTITUTE", fn_substitute});
  t.push_back({"REPLACE", fn_replace});
  t.push_back({"TRIM", fn_trim});
  t.push_back({"UPPER", change_case<u_toupper>});
  t.push_back({"LOWER", change_case<u_tolower>});
  t.push_back({"PROPER", fn_proper});
  t.push_back({"TEXT", fn_text});
  t.push_back({"VALUE", fn_value});
  t.push_back({"CONCAT", fn_concat});
  t.push_back({"CONCATENATE", fn_concatenate});
  t.push_back({"TEXTJOIN", fn_textjoin});
  t.push_back({"REPT", fn_rept});
  t.push_back({"EXACT", fn_exact});
  t.push_back({"CHAR", fn_char});
  t.push_back({"CODE", fn_code});
  t.push_back({"UNICHAR", fn_unichar});
  t.push_back({"UNICODE", fn_unicode});
  t.push_back({"CLEAN", fn_clean});
  t.push_back({"T", fn_t});
  t.push_back({"FIXED", fn_fixed});
  t.push_back({"DOLLAR", fn_dollar});
  t.push_back({"NUMBERVALUE", fn_numbervalue});
  t.push_back({"HYPERLINK", fn_hyperlink});
  t.push_back({"TEXTBEFORE", text_around<true>});
  t.push_back({"TEXTAFTER", text_around<false>});
  t.push_back({"TEXTSPLIT", fn_textsplit});
  // In a single-byte locale every character is one byte, so the byte-counting forms are the character
  // forms under other names; so is the dollar format under its other name.
  t.push_back({"LENB", fn_len});
  t.push_back({"LEFTB", take_end<false>});
  t.push_back({"RIGHTB", take_end<true>});
  t.push_back({"MIDB", fn_mid});
  t.push_back({"FINDB", find_or_search<true>});
  t.push_back({"SEARCHB", find_or_search<false>});
  t.push_back({"REPLACEB", fn_replace});
  t.push_back({"USDOLLAR", fn_dollar});
  t.push_back({"ENCODEURL", fn_encodeurl});
  t.push_back({"VALUETOTEXT", fn_valuetotext});
  t.push_back({"ARRAYTOTEXT", fn_arraytotext});
}

}  // namespace formula
