// Text: slicing, searching, case, joining, TEXT and VALUE.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_text_functions(std::vector<FunctionCode>& table);

}  // namespace formula
