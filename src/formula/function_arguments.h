// What the families of functions share: reading their arguments (numbers, texts, truth values, grids and
// matrices taken out of references and arrays, or the error that stops the function) and the few checks
// and results that several families work out alike.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "formula/calc_value.h"

namespace formula {

class Evaluator;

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

}  // namespace formula
