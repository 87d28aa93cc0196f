// Logic: IF and its relatives, boolean operators, choosing among arguments.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_logical_functions(std::vector<FunctionCode>& table);

}  // namespace formula
