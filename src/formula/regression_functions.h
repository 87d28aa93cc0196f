// Least-squares regression: LINEST, LOGEST, TREND and GROWTH.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_regression_functions(std::vector<FunctionCode>& table);

}  // namespace formula
