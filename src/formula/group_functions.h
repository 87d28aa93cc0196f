// Grouping: GROUPBY, the values of each distinct key of some columns summarized by a function.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_group_functions(std::vector<FunctionCode>& table);

}  // namespace formula
