// The function library's registry: each implemented function, its row of the function table joined with
// the code its family registers, plus the argument helpers that the family modules share.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formula/calc_value.h"
#include "formula/function_table.h"
#include "formula/parser.h"

namespace formula {

class Evaluator;

using EagerFn = Value (*)(Evaluator&, std::span<const Value>);
using LazyFn = Value (*)(Evaluator&, std::span<const Node>);

// The code of one function, as its family registers it under the name of its row in the function table
// (formula/function_table.h).
struct FunctionCode {
  FunctionCode(std::string_view name, EagerFn eager) : name(name), eager(eager) {}
  FunctionCode(std::string_view name, LazyFn lazy) : name(name), lazy(lazy) {}
  std::string_view name;
  EagerFn eager = nullptr;  // arguments evaluated first, references kept as areas
  LazyFn lazy = nullptr;    // arguments handed over unevaluated (IF, IFERROR, CHOOSE ...)
};

// An implemented function: its row of the function table with its code.
struct FunctionInfo {
  std::string_view name;  // upper case, without any "_xlfn." prefix
  int min_args = 0;
  int max_args = 255;
  EagerFn eager = nullptr;
  LazyFn lazy = nullptr;
  std::string_view params = "v";  // as FunctionRow::params says
  bool area_lists = false;        // as kAreaLists says
  bool across_sheets = false;     // as kAcrossSheets says
  char param(size_t index) const;
};

// The implemented function of that name (upper case, prefixes removed), or null.
const FunctionInfo* find_function(std::string_view upper_name);

// Every implemented function: each row of the table that is not marked as not implemented, with its code.
const std::vector<FunctionInfo>& all_functions();

// What is wrong between the table and the code the families register: code without a row, a row marked
// implemented without code, or code for a row marked not implemented; one sentence each, none when they
// agree.
std::vector<std::string> function_table_faults();

// Whether a call of the name, spelled as a formula or a file may spell it ("xlookup", "_xlfn.XLOOKUP"),
// is worked out by the engine.
bool is_implemented_function(std::string_view written);

// ---- Argument helpers shared by the families ----

// Declares `Type var` from `expr`, a std::variant<Type, CellError>, or returns its error from the calling function.
#define VARIANT_OR_RETURN(Type, var, expr)                      \
  Type var;                                                     \
  {                                                             \
    auto var##_or = (expr);                                     \
    if (auto* e = std::get_if<CellError>(&var##_or)) return *e; \
    var = std::move(std::get<Type>(var##_or));                  \
  }

// Declares `double var` from a number argument, or returns the argument's error from the calling function.
#define NUMBER_OR_RETURN(var, ev, arg) VARIANT_OR_RETURN(double, var, number_arg(ev, arg))

// Declares `std::string var` from a text argument, or returns the argument's error from the calling function.
#define TEXT_OR_RETURN(var, ev, arg) VARIANT_OR_RETURN(std::string, var, text_arg(ev, arg))

// An overflowing or undefined result is #NUM!.
inline Value finite_or_num(double v) {
  if (v != v || v - v != 0) return CellError::Num;
  return v;
}

// The trigonometric functions give the sine of any angle up to 2^64 radians (the library reduces every
// double exactly); past that a spreadsheet's numbers no longer stand for whole turns and the angle is
// refused with #NUM!.
inline bool angle_too_large(double radians) { return !(radians >= -0x1p64 && radians <= 0x1p64); }

// Calls visit for each number an aggregate such as SUM takes from the argument: numbers in ranges and
// arrays (text, booleans and blanks there are skipped), and direct arguments coerced (text that reads as a
// number, booleans). Returns the first error met, if any.
std::optional<CellError> collect_numbers(Evaluator& ev, const Value& arg, const std::function<void(double)>& visit);
std::optional<CellError> collect_numbers(Evaluator& ev, std::span<const Value> args, std::vector<double>& out);

// The variance of numbers, of a sample (n - 1) or of the whole population (n); #DIV/0! when too few.
Value variance_of(std::span<const double> numbers, bool sample, bool standard_deviation);

// A single argument as a number/text/bool, after taking a single cell out of a reference.
NumberOrError number_arg(Evaluator& ev, const Value& arg);
std::variant<std::string, CellError> text_arg(Evaluator& ev, const Value& arg);
std::variant<bool, CellError> bool_arg(Evaluator& ev, const Value& arg);

// A range, array or scalar as a grid of scalars (blanks kept).
ArrayPtr grid_arg(Evaluator& ev, const Value& arg);

// A matrix argument: every element a number, or the error that says why not (an element's own error,
// #VALUE! for text, booleans and blanks).
std::variant<ArrayPtr, CellError> matrix_arg(Evaluator& ev, const Value& arg);

// The positions (offsets from the top-left corner) where every criterion holds over equally shaped
// areas. Positions come from the non-blank cells of `driver` (an area of the same shape) unless a
// criterion also matches empty cells; then every position of the used part is tried.
class Criterion;
struct Condition;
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

}  // namespace formula
