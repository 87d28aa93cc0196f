// Statistics: counts, averages, extremes, conditional aggregates.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_statistical_functions(std::vector<FunctionCode>& table);

}  // namespace formula
