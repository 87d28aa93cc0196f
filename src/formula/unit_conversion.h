// CONVERT: measurements from one unit to another of the same quantity, with metric and binary prefixes.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_unit_conversion_functions(std::vector<FunctionCode>& table);

}  // namespace formula
