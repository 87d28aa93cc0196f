// Dates and times on spreadsheet serials.
#pragma once

#include <vector>

#include "formula/functions.h"

namespace formula {

void add_date_functions(std::vector<FunctionCode>& table);

}  // namespace formula
