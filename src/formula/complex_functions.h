// Complex numbers written as text ("3+4i"): COMPLEX and the IM functions.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_complex_functions(std::vector<FunctionCode>& table);

}  // namespace formula
