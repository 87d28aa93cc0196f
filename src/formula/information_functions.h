// Information: IS* predicates, NA, TYPE.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_information_functions(std::vector<FunctionCode>& table);

}  // namespace formula
