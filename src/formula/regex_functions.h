// Regular expressions: REGEXTEST, REGEXEXTRACT and REGEXREPLACE, each bounded in the work one call may do.
#pragma once

#include <vector>

#include "formula/function_code.h"

namespace formula {

void add_regex_functions(std::vector<FunctionCode>& table);

}  // namespace formula
