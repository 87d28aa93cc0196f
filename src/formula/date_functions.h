// Dates and times on spreadsheet serials.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_date_functions(std::vector<FunctionCode>& table);

}  // namespace formula
