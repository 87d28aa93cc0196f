// The code of a function as its family writes and registers it, and as a caller finds it by name.
#pragma once

#include <algorithm>
#include <span>
#include <string_view>

#include "formula/calc_value.h"

namespace formula {

class Evaluator;
struct Node;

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
  // The letter of the argument at that index, the group after a "*" repeating.
  char param(size_t index) const {
    const auto star = params.find('*');
    if (star == std::string_view::npos) return params[std::min(index, params.size() - 1)];
    if (index < star) return params[index];
    const size_t group = params.size() - star - 1;
    return params[star + 1 + (index - star) % group];
  }
};

// The implemented function of that name (upper case, prefixes removed), or null. The registry
// (formula/function_registry.h) answers it from the function table and the code the families register.
const FunctionInfo* find_function(std::string_view upper_name);

}  // namespace formula
