// Formula text as the file format stores it. Functions newer than the format's first version carry
// "_xlfn." ("_xlfn._xlws." for a few), and the names LET binds and LAMBDA's parameters carry "_xlpm.";
// a program reading a file takes a bare newer name for an unknown one. The parser reads both forms
// (formula/function_table.h, read_function_name).
#pragma once

#include <string>
#include <string_view>

namespace formula {

// The formula, as typed or as read from a file, with every prefix the format wants and nothing else
// changed: strings, sheet names, table references and unknown names are kept byte for byte, and a
// prefix already there is written as the function table says.
std::string with_file_prefixes(std::string_view formula);

}  // namespace formula
