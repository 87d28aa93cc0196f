/*
 * Decides which cells meet a criterion and gathers the numbers found there. A Criterion is parsed
 * once into an operator and a typed operand, then tested against many cells. read_conditions pairs
 * criteria with areas of one shape, so a row and column offset names the same position in all of
 * them. for_each_match finds the offsets where all conditions hold and hands them to a visitor;
 * matching_numbers uses that to collect values, and the last two functions arrange the arguments
 * of the SUMIF and SUMIFS families for it.
 */
#include "formula/criteria.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "formula/evaluator.h"

namespace formula {

namespace {

// Where the character that begins at `at` ends, with the marks that combine with it ("i" and the dot
// above of a folded "İ" are one character), so that a "?" takes what the user sees as one character.
size_t character_end(std::string_view text, size_t at) {
  // Decodes one code point and returns where it ends. U8_NEXT sets a negative c for malformed
  // UTF-8 but still moves on, so the loops that use this cannot stall.
  auto next = [&](size_t from, UChar32* c) {
    auto i = static_cast<std::int32_t>(from);
    U8_NEXT(text.data(), i, static_cast<std::int32_t>(text.size()), *c);
    return static_cast<size_t>(i);
  };
  UChar32 c;
  // The first code point is taken whatever it is, so the result is past `at`; callers must pass an
  // `at` inside the text.
  size_t end = next(at, &c);
  while (end < text.size()) {
    const size_t after = next(end, &c);
    // Stops at the first code point that is not a combining mark, leaving it to the next
    // character.
    if (c < 0 || (U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) break;
    end = after;
  }
  return end;
}

}  // namespace

// Takes a pattern and a text that are both folded already, as characters are compared byte by
// byte. A "*" is first tried as empty and grows by one character at each mismatch. "a*c" on
// "abcac" first matches the "c" at offset 2, finds text left over, returns to the "*" and ends on
// the last "c". Going back to the latest "*" is enough, since an earlier one could gain nothing by
// taking more.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Iterative matching with backtracking to the last "*", a character at a time.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // "~" makes the next byte literal, so "~*" matches a real star. When that byte differs,
    // control drops to the backtracking below. A "~" at the very end has nothing to escape and is
    // compared as itself.
    if (p < pattern.size() && pattern[p] == '~' && p + 1 < pattern.size()) {
      if (pattern[p + 1] == text[t]) {
        p += 2;
        ++t;
        continue;
      }
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      t = character_end(text, t);
      continue;
    } else if (p < pattern.size() && pattern[p] == text[t] && pattern[p] != '*') {
      ++p;
      ++t;
      continue;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
      continue;
    }
    // Without a "*" to widen there is no other way to match.
    if (star == std::string_view::npos) return false;
    p = star + 1;
    // Steps by whole characters so that the retry never starts inside a UTF-8 sequence or between
    // a letter and its marks.
    t = mark = character_end(text, mark);
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up; a match needs the pattern used up too, apart from trailing stars, which
  // may be empty.
  return p == pattern.size();
}

// Splits a text criterion into operator and operand, then tries the operand as number, boolean,
// error and finally plain text. The type chosen here decides which cells `matches` can accept:
// ">5" becomes Gt with the number 5.
Criterion::Criterion(const Value& criterion, bool date1904) {
  if (is_blank(criterion)) {
    // An empty criterion cell means "equal to 0", which differs from the empty text handled
    // further down.
    operand_ = 0.0;
    return;
  }
  if (!is_text(criterion)) {
    operand_ = criterion;
    return;
  }
  std::string_view s = std::get<std::string>(criterion);
  // The two-character operators are tried first; otherwise "<=5" would be read as "<" with the
  // text "=5".
  if (s.starts_with("<=")) op_ = Op::Le, s.remove_prefix(2);
  else if (s.starts_with(">="))
    op_ = Op::Ge, s.remove_prefix(2);
  else if (s.starts_with("<>"))
    op_ = Op::Ne, s.remove_prefix(2);
  else if (s.starts_with("<"))
    op_ = Op::Lt, s.remove_prefix(1);
  else if (s.starts_with(">"))
    op_ = Op::Gt, s.remove_prefix(1);
  else if (s.starts_with("="))
    op_ = Op::Eq, s.remove_prefix(1);
  if (s.empty()) {
    // "" takes empty cells and empty texts alike; "=" only truly empty cells, "<>" every other cell.
    operand_ = Blank{};
    empty_text_is_empty_ = std::get<std::string>(criterion).empty();
    return;
  }
  if (auto n = parse_number_text(s, date1904)) {
    operand_ = *n;
    return;
  }
  const auto folded = fold_case(s);
  if (folded == "true" || folded == "false") {
    operand_ = folded == "true";
    return;
  }
  if (auto e = error_from_text(s)) {
    operand_ = *e;
    return;
  }
  operand_ = std::string(s);
  // Wildcards count for equality and inequality; after "<" or ">" a "*" is an ordinary character.
  // The pattern is stored folded, as wildcard_match needs it.
  if ((op_ == Op::Eq || op_ == Op::Ne) && s.find_first_of("*?~") != std::string_view::npos) {
    wildcard_ = true;
    pattern_ = folded;
  }
}

bool Criterion::matches(const Value& cell) const {
  // Turns a three-way comparison of the cell with the operand (negative, zero, positive) into the
  // answer for the operator.
  auto decide = [this](int c) {
    switch (op_) {
      case Op::Eq: return c == 0;
      case Op::Ne: return c != 0;
      case Op::Lt: return c < 0;
      case Op::Le: return c <= 0;
      case Op::Gt: return c > 0;
      case Op::Ge: return c >= 0;
    }
    return false;
  };
  if (is_blank(operand_)) {
    const bool empty = is_blank(cell) || (empty_text_is_empty_ && is_text(cell) && std::get<std::string>(cell).empty());
    if (op_ == Op::Eq) return empty;
    if (op_ == Op::Ne) return !empty;
    // Ordering against nothing, as in a bare "<" or ">", holds for no cell.
    return false;
  }
  if (is_number(operand_)) {
    double v;
    if (is_number(cell)) v = std::get<double>(cell);
    else if (is_text(cell) && (op_ == Op::Eq || op_ == Op::Ne)) {
      // A text that reads as the number is that number for "=" and "<>" alike.
      auto n = parse_number_text(std::get<std::string>(cell));
      if (!n) return op_ == Op::Ne;
      v = *n;
    } else
      return op_ == Op::Ne;
    const double o = std::get<double>(operand_);
    return decide(v < o ? -1 : (v > o ? 1 : 0));
  }
  if (is_text(operand_)) {
    if (!is_text(cell)) return op_ == Op::Ne;
    if (wildcard_) {
      const bool m = wildcard_match(pattern_, fold_case(std::get<std::string>(cell)));
      return op_ == Op::Eq ? m : !m;
    }
    return decide(compare_values(cell, operand_));
  }
  if (is_bool(operand_)) {
    if (!is_bool(cell)) return op_ == Op::Ne;
    return decide(compare_values(cell, operand_));
  }
  if (is_error(operand_)) {
    const bool same = is_error(cell) && std::get<CellError>(cell) == std::get<CellError>(operand_);
    return op_ == Op::Ne ? !same : (op_ == Op::Eq && same);
  }
  return false;
}

std::variant<std::vector<Condition>, CellError> read_conditions(Evaluator& ev, std::span<const Value> args,
                                                                size_t first, const Area* shape) {
  std::vector<Condition> conditions;
  // An odd count leaves a range without its criterion. `first` must not exceed the number of
  // arguments, as the subtraction is unsigned.
  if ((args.size() - first) % 2 != 0) return CellError::Value;
  for (size_t i = first; i + 1 < args.size(); i += 2) {
    if (!is_area(args[i])) return CellError::Value;
    const Area& area = std::get<Area>(args[i]);
    // Without a given shape the first area sets it for the rest. The reference may point into
    // `conditions`, so it must not be used after the push_back below, which can move the elements.
    const Area& reference = shape ? *shape : (conditions.empty() ? area : conditions.front().area);
    if (area.rows() != reference.rows() || area.cols() != reference.cols()) return CellError::Value;
    const Value criterion = ev.scalar(args[i + 1]);
    conditions.push_back(Condition{area, Criterion(criterion, ev.date1904())});
  }
  return conditions;
}

std::optional<CellError> for_each_match(Evaluator& ev, const Area& driver, std::span<const Condition> conditions,
                                        const MatchVisitor& visit) {
  // Offsets are added to the corner of each area, so areas may lie anywhere, even on different
  // sheets.
  auto all_hold = [&](std::int32_t dr, std::int32_t dc) {
    for (const auto& c : conditions)
      if (!c.criterion.matches(ev.cell_value(c.area.sheet, c.area.top + dr, c.area.left + dc))) return false;
    return true;
  };
  bool blanks = false;
  // One criterion that accepts an empty cell is enough to need the full scan, because
  // for_each_cell does not offer the empty positions.
  for (const auto& c : conditions) blanks = blanks || c.criterion.matches(Blank{});
  if (!blanks) {
    // The driving cells come column by column; visit in row order so that results keep their order.
    std::vector<std::pair<std::int32_t, std::int32_t>> hits;
    ev.for_each_cell(driver, [&](std::int32_t row, std::int32_t col, const Value&) {
      const std::int32_t dr = row - driver.top, dc = col - driver.left;
      if (all_hold(dr, dc)) hits.emplace_back(dr, dc);
    });
    std::sort(hits.begin(), hits.end());
    for (const auto& [dr, dc] : hits) visit(dr, dc);
    return std::nullopt;
  }
  // Finds how far the used parts reach, counted from the corner of each area so that areas in
  // different places compare. This keeps a whole-column range from being walked to its end.
  std::int32_t rows = 0, cols = 0;
  for (const auto& c : conditions) {
    const Area used = ev.used_part(c.area);
    rows = std::max(rows, used.bottom - c.area.top + 1);
    cols = std::max(cols, used.right - c.area.left + 1);
  }
  const Area used_driver = ev.used_part(driver);
  // Clipped to the driver's own shape, so no offset leaves the areas.
  rows = std::min(std::max(rows, used_driver.bottom - driver.top + 1), driver.rows());
  cols = std::min(std::max(cols, used_driver.right - driver.left + 1), driver.cols());
  for (std::int32_t dr = 0; dr < rows; ++dr)
    for (std::int32_t dc = 0; dc < cols; ++dc)
      if (all_hold(dr, dc)) visit(dr, dc);
  return std::nullopt;
}

std::variant<std::vector<double>, CellError> matching_numbers(Evaluator& ev, const Area& target,
                                                              std::span<const Condition> conditions) {
  std::vector<double> out;
  std::optional<CellError> error;
  // The target drives the search: its empty cells hold no number, so missing them changes nothing.
  for_each_match(ev, target, conditions, [&](std::int32_t dr, std::int32_t dc) {
    const Value v = ev.cell_value(target.sheet, target.top + dr, target.left + dc);
    if (is_number(v)) out.push_back(std::get<double>(v));
    else if (is_error(v) && !error)
      error = std::get<CellError>(v);
  });
  if (error) return *error;
  return out;
}

std::variant<std::vector<double>, CellError> single_condition_numbers(Evaluator& ev, std::span<const Value> args) {
  if (!is_area(args[0])) return CellError::Value;
  const Area range = std::get<Area>(args[0]);
  Area target = range;
  if (args.size() > 2 && !is_blank(args[2])) {
    if (!is_area(args[2])) return CellError::Value;
    const Area& given = std::get<Area>(args[2]);
    // Takes only the corner from the third argument: with a criteria range of five rows and one
    // column, a given A1 becomes A1:A5.
    target = Area{given.sheet, given.top, given.left, given.top + range.rows() - 1, given.left + range.cols() - 1};
  }
  const Condition condition{range, Criterion(ev.scalar(args[1]), ev.date1904())};
  return matching_numbers(ev, target, std::span<const Condition>(&condition, 1));
}

std::variant<std::vector<double>, CellError> multiple_condition_numbers(Evaluator& ev, std::span<const Value> args) {
  if (!is_area(args[0])) return CellError::Value;
  const Area target = std::get<Area>(args[0]);
  // The target is passed as the shape, so each criteria range must match it; unlike SUMIF, nothing
  // is resized.
  auto conditions = read_conditions(ev, args, 1, &target);
  if (auto* e = std::get_if<CellError>(&conditions)) return *e;
  return matching_numbers(ev, target, std::get<std::vector<Condition>>(conditions));
}

}  // namespace formula
