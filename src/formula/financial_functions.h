// Financial basics: annuities, net present value, internal rate of return.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_financial_functions(std::vector<FunctionCode>& table);

}  // namespace formula
