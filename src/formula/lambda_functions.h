// Names and functions written inside a formula: LET, LAMBDA and the functions that apply a LAMBDA
// across arrays (MAP, REDUCE, SCAN, BYROW, BYCOL, MAKEARRAY).
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_lambda_functions(std::vector<FunctionCode>& table);

}  // namespace formula
