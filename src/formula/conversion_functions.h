// Numbers written in other forms: binary, octal and hexadecimal with ten-digit two's complement,
// any base from 2 to 36, and Roman numerals.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_conversion_functions(std::vector<FunctionCode>& table);

}  // namespace formula
