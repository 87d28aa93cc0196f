// The database functions (DSUM, DCOUNT, DGET ...): a range with a header row, a field of it, and a
// criteria range whose rows are alternatives and whose columns must all hold.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_database_functions(std::vector<FunctionCode>& table);

}  // namespace formula
