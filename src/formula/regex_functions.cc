#include "formula/regex_functions.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "formula/evaluator.h"
#include "formula/function_arguments.h"
#include "formula/utf16.h"
#include "util/text.h"

namespace formula {

namespace {

using Args = std::span<const Value>;

// The matcher backtracks, so a pattern such as "(a+)+$" can take time exponential in the text's length.
// Every call gets a budget of matching steps (one step is about ten thousand of the matcher's
// operations) and a bounded backtracking stack; a call that runs out is not worked out.
constexpr std::int32_t max_match_steps = 500;
constexpr std::int32_t max_backtrack_stack_bytes = 4 << 20;

struct Budget {
  std::int32_t steps_left = max_match_steps;
};

UBool spend_step(const void* context, std::int32_t) {
  auto* budget = static_cast<Budget*>(const_cast<void*>(context));
  return --budget->steps_left > 0;
}

// Where this matcher's dialect may read a pattern otherwise than the imitated program's: a "[" or the
// set operators "&&" and "--" inside a class (literal there, operators here), "\N", and on text beyond
// ASCII the shorthand and POSIX classes and case folding (ASCII-only there, Unicode here).
bool meaning_may_differ(std::string_view pattern, bool non_ascii_text, bool ignore_case) {
  if (non_ascii_text && ignore_case) return true;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    const char next = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
    if (c == '\\') {
      if (next == 'N') return true;
      if (non_ascii_text && std::string_view("dDwWsSbBhHvV").find(next) != std::string_view::npos && next != '\0')
        return true;
      ++i;
      continue;
    }
    if (!in_class) {
      if (c == '[') {
        in_class = true;
        if (next == '^') ++i;
        if (i + 1 < pattern.size() && pattern[i + 1] == ']') ++i;  // a "]" first in a class is literal
      }
      continue;
    }
    if (c == ']') in_class = false;
    else if (c == '[') {
      if (next != ':' || non_ascii_text) return true;
      const auto close = pattern.find(":]", i + 2);
      if (close == std::string_view::npos) return true;
      i = close + 1;
    } else if ((c == '&' || c == '-') && next == c)
      return true;
  }
  return false;
}

// The compiled pattern, kept for the next call: a range of texts is usually searched with one pattern.
std::variant<std::shared_ptr<const icu::RegexPattern>, CellError> compiled(const std::string& pattern,
                                                                           bool ignore_case) {
  struct Cached {
    std::string pattern;
    bool ignore_case = false;
    std::shared_ptr<const icu::RegexPattern> compiled;
  };
  thread_local Cached last;
  if (last.compiled && last.pattern == pattern && last.ignore_case == ignore_case) return last.compiled;
  UErrorCode status = U_ZERO_ERROR;
  UParseError where;
  // Only a line feed ends a line, for "." "^" and "$" alike.
  const std::uint32_t flags = UREGEX_UNIX_LINES | (ignore_case ? UREGEX_CASE_INSENSITIVE : 0);
  std::shared_ptr<const icu::RegexPattern> p(icu::RegexPattern::compile(utf16(pattern), flags, where, status));
  if (U_FAILURE(status) || !p) {
    // Unbalanced parentheses and brackets are wrong in every dialect; other refusals may be syntax that
    // the imitated program accepts.
    if (status == U_REGEX_MISMATCHED_PAREN || status == U_REGEX_MISSING_CLOSE_BRACKET) return CellError::Value;
    return CellError::NotImplemented;
  }
  last = Cached{pattern, ignore_case, p};
  return p;
}

// Calls on_match for each match of the pattern in the text, in order, until it returns false.
std::optional<CellError> each_match(const std::string& text, const std::string& pattern, bool ignore_case,
                                    const std::function<bool(const icu::RegexMatcher&)>& on_match) {
  if (meaning_may_differ(pattern, !util::is_ascii(text), ignore_case)) return CellError::NotImplemented;
  auto p = compiled(pattern, ignore_case);
  if (auto* e = std::get_if<CellError>(&p)) return *e;
  const icu::UnicodeString input = utf16(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(std::get<0>(p)->matcher(input, status));
  if (U_FAILURE(status)) return CellError::NotImplemented;
  Budget budget;
  matcher->setMatchCallback(spend_step, &budget, status);
  matcher->setStackLimit(max_backtrack_stack_bytes, status);
  if (U_FAILURE(status)) return CellError::NotImplemented;
  while (true) {
    const bool found = matcher->find(status);
    if (U_FAILURE(status)) return CellError::NotImplemented;  // out of steps or stack
    if (!found || !on_match(*matcher)) return std::nullopt;
  }
}

struct Piece {
  std::int32_t start = 0, end = 0;
};

// A match with its groups (start -1 for a group that took no part).
struct Match {
  std::vector<Piece> groups;  // [0] is the whole match
};

Match match_of(const icu::RegexMatcher& m) {
  UErrorCode status = U_ZERO_ERROR;
  Match out;
  for (std::int32_t g = 0; g <= m.groupCount(); ++g) out.groups.push_back({m.start(g, status), m.end(g, status)});
  return out;
}

std::variant<bool, CellError> ignore_case_arg(Evaluator& ev, Args args, size_t index) {
  if (args.size() <= index || is_blank(args[index])) return false;
  auto n = number_arg(ev, args[index]);
  if (auto* e = std::get_if<CellError>(&n)) return *e;
  const double v = std::trunc(std::get<double>(n));
  if (v != 0 && v != 1) return CellError::Value;
  return v == 1;
}

#define IGNORE_CASE_OR_RETURN(var, ev, args, index) VARIANT_OR_RETURN(bool, var, ignore_case_arg(ev, args, index))

Value text_result(const icu::UnicodeString& u) {
  std::string s = utf8(u);
  if (text_too_long(s)) return CellError::Value;
  return s;
}

Value fn_regextest(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(text, ev, args[0]);
  TEXT_OR_RETURN(pattern, ev, args[1]);
  IGNORE_CASE_OR_RETURN(ignore_case, ev, args, 2);
  bool found = false;
  if (auto e = each_match(text, pattern, ignore_case, [&](const icu::RegexMatcher&) { return !(found = true); }))
    return *e;
  return found;
}

// REGEXEXTRACT: the first match (mode 0), every match in a column (1), or the first match's groups in a
// row (2); #N/A when nothing matches.
Value fn_regexextract(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(text, ev, args[0]);
  TEXT_OR_RETURN(pattern, ev, args[1]);
  double mode = 0;
  if (args.size() > 2 && !is_blank(args[2])) {
    NUMBER_OR_RETURN(m, ev, args[2]);
    mode = std::trunc(m);
  }
  if (mode != 0 && mode != 1 && mode != 2) return CellError::Value;
  IGNORE_CASE_OR_RETURN(ignore_case, ev, args, 3);
  std::vector<Match> matches;
  if (auto e = each_match(text, pattern, ignore_case, [&](const icu::RegexMatcher& m) {
        matches.push_back(match_of(m));
        return mode == 1;
      }))
    return *e;
  if (matches.empty()) return CellError::NA;
  const icu::UnicodeString input = utf16(text);
  auto piece = [&](const Piece& p) { return text_result(input.tempSubStringBetween(p.start, p.end)); };
  if (mode == 0) return piece(matches.front().groups[0]);
  std::vector<Value> cells;
  if (mode == 1) {
    for (const auto& m : matches) {
      // Where the next search starts after an empty match differs between dialects.
      if (m.groups[0].start == m.groups[0].end) return CellError::NotImplemented;
      cells.push_back(piece(m.groups[0]));
    }
    const auto rows = static_cast<std::int32_t>(cells.size());
    return make_array(rows, 1, std::move(cells));
  }
  const auto& groups = matches.front().groups;
  // Without groups, or with a group that took no part, what the imitated program shows is not published.
  if (groups.size() < 2) return CellError::NotImplemented;
  for (size_t g = 1; g < groups.size(); ++g) {
    if (groups[g].start < 0) return CellError::NotImplemented;
    cells.push_back(piece(groups[g]));
  }
  const auto cols = static_cast<std::int32_t>(cells.size());
  return make_array(1, cols, std::move(cells));
}

// The replacement text for one match: "$n" and "${n}" insert group n, "${name}" a named group, "$$" a
// dollar sign. A group that does not exist or took no part is not worked out.
std::optional<icu::UnicodeString> expand(const icu::UnicodeString& replacement, const icu::UnicodeString& input,
                                         const Match& m, const icu::RegexPattern& pattern) {
  icu::UnicodeString out;
  const std::int32_t n = replacement.length();
  for (std::int32_t i = 0; i < n; ++i) {
    const char16_t c = replacement[i];
    if (c != u'$') {
      out += c;
      continue;
    }
    if (i + 1 < n && replacement[i + 1] == u'$') {
      out += u'$';
      ++i;
      continue;
    }
    std::int32_t group = -1;
    std::int32_t j = i + 1;
    const bool braced = j < n && replacement[j] == u'{';
    if (braced) ++j;
    const std::int32_t name_start = j;
    while (j < n && replacement[j] >= u'0' && replacement[j] <= u'9' && j - name_start < 6) ++j;
    if (j > name_start) {
      group = 0;
      for (std::int32_t k = name_start; k < j; ++k) group = group * 10 + (replacement[k] - u'0');
    } else if (braced) {
      while (j < n && replacement[j] != u'}') ++j;
      UErrorCode status = U_ZERO_ERROR;
      group = pattern.groupNumberFromName(replacement.tempSubStringBetween(name_start, j), status);
      if (U_FAILURE(status)) return std::nullopt;
    }
    if (braced) {
      if (j >= n || replacement[j] != u'}') return std::nullopt;
      ++j;
    }
    if (group < 0 || group >= static_cast<std::int32_t>(m.groups.size()) || m.groups[group].start < 0)
      return std::nullopt;
    out += input.tempSubStringBetween(m.groups[group].start, m.groups[group].end);
    i = j - 1;
  }
  return out;
}

// REGEXREPLACE: every match replaced (occurrence 0), or only the nth (from the end when negative).
Value fn_regexreplace(Evaluator& ev, Args args) {
  TEXT_OR_RETURN(text, ev, args[0]);
  TEXT_OR_RETURN(pattern, ev, args[1]);
  TEXT_OR_RETURN(replacement, ev, args[2]);
  double occurrence = 0;
  if (args.size() > 3 && !is_blank(args[3])) {
    NUMBER_OR_RETURN(o, ev, args[3]);
    occurrence = std::trunc(o);
  }
  IGNORE_CASE_OR_RETURN(ignore_case, ev, args, 4);
  std::vector<Match> matches;
  if (auto e = each_match(text, pattern, ignore_case, [&](const icu::RegexMatcher& m) {
        matches.push_back(match_of(m));
        return true;
      }))
    return *e;
  for (const auto& m : matches)
    if (m.groups[0].start == m.groups[0].end) return CellError::NotImplemented;  // as in REGEXEXTRACT
  const auto count = static_cast<double>(matches.size());
  const icu::UnicodeString input = utf16(text), with = utf16(replacement);
  const auto p = compiled(pattern, ignore_case);
  icu::UnicodeString out;
  std::int32_t copied = 0;
  for (size_t i = 0; i < matches.size(); ++i) {
    const double ordinal = static_cast<double>(i) + 1;
    if (occurrence != 0 && ordinal != (occurrence > 0 ? occurrence : count + 1 + occurrence)) continue;
    const auto expanded = expand(with, input, matches[i], *std::get<0>(p));
    if (!expanded) return CellError::NotImplemented;
    out += input.tempSubStringBetween(copied, matches[i].groups[0].start);
    out += *expanded;
    copied = matches[i].groups[0].end;
    if (static_cast<size_t>(out.length()) > max_text_length) return CellError::Value;
  }
  out += input.tempSubString(copied);
  return text_result(out);
}

}  // namespace

void add_regex_functions(std::vector<FunctionCode>& t) {
  t.push_back({"REGEXTEST", fn_regextest});
  t.push_back({"REGEXEXTRACT", fn_regexextract});
  t.push_back({"REGEXREPLACE", fn_regexreplace});
}

}  // namespace formula
