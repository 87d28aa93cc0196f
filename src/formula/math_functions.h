// Math and trigonometry: sums, rounding, powers, logarithms, random numbers.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_math_functions(std::vector<FunctionCode>& table);

}  // namespace formula
