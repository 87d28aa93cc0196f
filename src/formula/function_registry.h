// The function library's registry: the one place that knows every family, joining each row of the
// function table with the code its family registers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "formula/function_code.h"

namespace formula {

// Every implemented function: each row of the table that is not marked as not implemented, with its code.
const std::vector<FunctionInfo>& all_functions();

// What is wrong between the table and the code the families register: code without a row, a row marked
// implemented without code, or code for a row marked not implemented; one sentence each, none when they
// agree.
std::vector<std::string> function_table_faults();

// Whether a call of the name, spelled as a formula or a file may spell it ("xlookup", "_xlfn.XLOOKUP"),
// is worked out by the engine.
bool is_implemented_function(std::string_view written);

}  // namespace formula
