// Functions whose result is an array of a size they work out: FILTER, SORT, SORTBY, UNIQUE, SEQUENCE,
// RANDARRAY and the reshaping ones (TAKE, DROP, CHOOSEROWS, VSTACK, TOCOL, EXPAND, WRAPROWS ...).
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_dynamic_array_functions(std::vector<FunctionCode>& table);

}  // namespace formula
