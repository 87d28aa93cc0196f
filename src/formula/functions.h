// The function library's registry: each implemented function with its argument bounds and how its
// arguments are evaluated, plus the argument helpers that the family modules share.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "formula/parser.h"
#include "formula/value.h"

namespace formula {

class Evaluator;

using EagerFn = Value (*)(Evaluator&, std::span<const Value>);
using LazyFn = Value (*)(Evaluator&, std::span<const Node>);

struct FunctionInfo {
  std::string_view name;  // upper case, without any "_xlfn." prefix
  int min_args = 0;
  int max_args = 255;
  EagerFn eager = nullptr;  // arguments evaluated first, references kept as areas
  LazyFn lazy = nullptr;    // arguments handed over unevaluated (IF, IFERROR, CHOOSE ...)
  // How each argument is taken, one letter per parameter:
  //   'v' as evaluated: a reference stays an area (ranges of SUM, COUNTIF ...);
  //   'a' evaluated as in an array formula, so that (A1:A5>2) is an array (SUMPRODUCT, LARGE's data ...);
  //   's' a single value: an array there, or a range inside an array formula, applies the function
  //       element by element and gives an array of results; a range elsewhere is cut to the formula's
  //       row or column.
  // The last letter repeats for further arguments; after a '*' the letters that follow repeat as a group.
  std::string_view params = "v";
  // Takes several areas as one reference (SUM((A1:A2,C3))); others leave such an argument not worked out.
  bool area_lists = false;
  // Takes a reference across sheets, such as Jan:Mar!B5, as one area on each sheet; for the others such
  // a reference is #VALUE!.
  bool across_sheets = false;
  char param(size_t index) const;
};

inline FunctionInfo eager_function(std::string_view name, int min_args, int max_args, EagerFn fn) {
  return FunctionInfo{name, min_args, max_args, fn, nullptr, "v"};
}
// A function of single values: ranges and arrays among its arguments apply it element by element.
inline FunctionInfo scalar_function(std::string_view name, int min_args, int max_args, EagerFn fn) {
  return FunctionInfo{name, min_args, max_args, fn, nullptr, "s"};
}
inline FunctionInfo lazy_function(std::string_view name, int min_args, int max_args, LazyFn fn) {
  return FunctionInfo{name, min_args, max_args, nullptr, fn, "v"};
}
inline FunctionInfo array_function(std::string_view name, int min_args, int max_args, EagerFn fn) {
  return FunctionInfo{name, min_args, max_args, fn, nullptr, "a"};
}
// Any of the above with its parameters taken as `params` says.
inline FunctionInfo with_params(FunctionInfo f, std::string_view params) {
  f.params = params;
  return f;
}
inline FunctionInfo with_area_lists(FunctionInfo f) {
  f.area_lists = true;
  return f;
}
inline FunctionInfo with_references_across_sheets(FunctionInfo f) {
  f.across_sheets = true;
  return f;
}

// The implemented function of that name (upper case, prefixes removed), or null.
const FunctionInfo* find_function(std::string_view upper_name);

// Every implemented function, for tests and for registering the family modules.
const std::vector<FunctionInfo>& all_functions();

// ---- Argument helpers shared by the families ----

// Declares `Type var` from `expr`, a std::variant<Type, ErrorKind>, or returns its error from the calling function.
#define VARIANT_OR_RETURN(Type, var, expr)                      \
  Type var;                                                     \
  {                                                             \
    auto var##_or = (expr);                                     \
    if (auto* e = std::get_if<ErrorKind>(&var##_or)) return *e; \
    var = std::move(std::get<Type>(var##_or));                  \
  }

// Declares `double var` from a number argument, or returns the argument's error from the calling function.
#define NUMBER_OR_RETURN(var, ev, arg) VARIANT_OR_RETURN(double, var, number_arg(ev, arg))

// Declares `std::string var` from a text argument, or returns the argument's error from the calling function.
#define TEXT_OR_RETURN(var, ev, arg) VARIANT_OR_RETURN(std::string, var, text_arg(ev, arg))

// An overflowing or undefined result is #NUM!.
inline Value finite_or_num(double v) {
  if (v != v || v - v != 0) return ErrorKind::Num;
  return v;
}

// The trigonometric functions give the sine of any angle up to 2^64 radians (the library reduces every
// double exactly); past that a spreadsheet's numbers no longer stand for whole turns and the angle is
// refused with #NUM!.
inline bool angle_too_large(double radians) { return !(radians >= -0x1p64 && radians <= 0x1p64); }

// Calls visit for each number an aggregate such as SUM takes from the argument: numbers in ranges and
// arrays (text, booleans and blanks there are skipped), and direct arguments coerced (text that reads as a
// number, booleans). Returns the first error met, if any.
std::optional<ErrorKind> collect_numbers(Evaluator& ev, const Value& arg, const std::function<void(double)>& visit);
std::optional<ErrorKind> collect_numbers(Evaluator& ev, std::span<const Value> args, std::vector<double>& out);

// The variance of numbers, of a sample (n - 1) or of the whole population (n); #DIV/0! when too few.
Value variance_of(std::span<const double> numbers, bool sample, bool standard_deviation);

// A single argument as a number/text/bool, after taking a single cell out of a reference.
NumberOrError number_arg(Evaluator& ev, const Value& arg);
std::variant<std::string, ErrorKind> text_arg(Evaluator& ev, const Value& arg);
std::variant<bool, ErrorKind> bool_arg(Evaluator& ev, const Value& arg);

// A range, array or scalar as a grid of scalars (blanks kept).
ArrayPtr grid_arg(Evaluator& ev, const Value& arg);

// A matrix argument: every element a number, or the error that says why not (an element's own error,
// #VALUE! for text, booleans and blanks).
std::variant<ArrayPtr, ErrorKind> matrix_arg(Evaluator& ev, const Value& arg);

// The positions (offsets from the top-left corner) where every criterion holds over equally shaped
// areas. Positions come from the non-blank cells of `driver` (an area of the same shape) unless a
// criterion also matches empty cells; then every position of the used part is tried.
class Criterion;
struct Condition;
using MatchVisitor = std::function<void(std::int32_t row_offset, std::int32_t col_offset)>;
std::optional<ErrorKind> for_each_match(Evaluator& ev, const Area& driver, std::span<const Condition> conditions,
                                        const MatchVisitor& visit);
// The numbers of `target` at the positions where the conditions hold; an error there is the result.
std::variant<std::vector<double>, ErrorKind> matching_numbers(Evaluator& ev, const Area& target,
                                                              std::span<const Condition> conditions);
// SUMIF/AVERAGEIF with their optional third argument: the numbers of the given range, taken from its
// top-left corner in the shape of the criteria range, or of the criteria range itself.
std::variant<std::vector<double>, ErrorKind> single_condition_numbers(Evaluator& ev, std::span<const Value> args);
// SUMIFS/AVERAGEIFS/MAXIFS/MINIFS: the numbers of the first argument where the pairs that follow hold.
std::variant<std::vector<double>, ErrorKind> multiple_condition_numbers(Evaluator& ev, std::span<const Value> args);
// Reads (range, criterion) pairs from arguments starting at `first`; an argument that is not a range or
// a shape that differs from `shape` gives #VALUE!.
std::variant<std::vector<Condition>, ErrorKind> read_conditions(Evaluator& ev, std::span<const Value> args,
                                                                size_t first, const Area* shape);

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

// "*" and "?" wildcards with "~" escaping, on folded text.
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace formula
