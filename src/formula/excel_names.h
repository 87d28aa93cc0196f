// The names of Excel's worksheet functions. A name on this list that the library does not implement
// evaluates to the not-implemented error rather than #NAME?, so a workbook that uses it is reported as not
// worked out instead of showing a wrong error.
#pragma once

#include <string_view>

namespace formula {

// upper_name: upper case, without "_xlfn." or similar prefixes.
bool is_excel_function(std::string_view upper_name);

}  // namespace formula
