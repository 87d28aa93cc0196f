// The criteria of SUMIF, COUNTIFS, the database functions and the like, the wildcard matching they
// share, and the positions of equally shaped areas where they hold.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formula/calc_value.h"

namespace formula {

class Evaluator;

// Criteria of SUMIF/COUNTIF and friends: "<5", ">=x", "a*", "" ...
class Criterion {
 public:
  Criterion(const Value& criterion, bool date1904);
  bool matches(const Value& cell) const;

 private:
  enum class Op { Eq, Ne, Lt, Le, Gt, Ge } op_ = Op::Eq;
  Value operand_;
  bool wildcard_ = false;
  std::string pattern_;  // folded text for wildcard matching
  bool empty_text_is_empty_ = false;
};

struct Condition {
  Area area;
  Criterion criterion;
};

// "*" and "?" wildcards with "~" escaping, on folded text; a "?" takes one character with the marks that
// combine with it.
bool wildcard_match(std::string_view pattern, std::string_view text);

// The positions (offsets from the top-left corner) where every criterion holds over equally shaped
// areas. Positions come from the non-blank cells of `driver` (an area of the same shape) unless a
// criterion also matches empty cells; then every position of the used part is tried.
using MatchVisitor = std::function<void(std::int32_t row_offset, std::int32_t col_offset)>;
std::optional<CellError> for_each_match(Evaluator& ev, const Area& driver, std::span<const Condition> conditions,
                                        const MatchVisitor& visit);
// The numbers of `target` at the positions where the conditions hold; an error there is the result.
std::variant<std::vector<double>, CellError> matching_numbers(Evaluator& ev, const Area& target,
                                                              std::span<const Condition> conditions);
// SUMIF/AVERAGEIF with their optional third argument: the numbers of the given range, taken from its
// top-left corner in the shape of the criteria range, or of the criteria range itself.
std::variant<std::vector<double>, CellError> single_condition_numbers(Evaluator& ev, std::span<const Value> args);
// SUMIFS/AVERAGEIFS/MAXIFS/MINIFS: the numbers of the first argument where the pairs that follow hold.
std::variant<std::vector<double>, CellError> multiple_condition_numbers(Evaluator& ev, std::span<const Value> args);
// Reads (range, criterion) pairs from arguments starting at `first`; an argument that is not a range or
// a shape that differs from `shape` gives #VALUE!.
std::variant<std::vector<Condition>, CellError> read_conditions(Evaluator& ev, std::span<const Value> args,
                                                                size_t first, const Area* shape);

}  // namespace formula
