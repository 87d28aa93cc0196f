// Lookup and reference: VLOOKUP, XLOOKUP, INDEX/MATCH, OFFSET, INDIRECT, ROW/COLUMN.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_lookup_functions(std::vector<FunctionCode>& table);

}  // namespace formula
