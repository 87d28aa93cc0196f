// Lookup and reference: VLOOKUP, XLOOKUP, INDEX/MATCH, OFFSET, INDIRECT, ROW/COLUMN.
#pragma once

#include <vector>

#include "formula/functions.h"

namespace formula {

void add_lookup_functions(std::vector<FunctionInfo>& table);

}  // namespace formula
