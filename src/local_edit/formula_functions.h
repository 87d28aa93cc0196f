// Which spreadsheet functions the calculation engine can work out, so that the page offers only formulas
// whose results an edit will report. The engine's function table answers, read as a formula's call of the
// name would be: in any letter case, with or without the file format's prefixes.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/runtime.h"

namespace local_edit {

namespace calc {

// At most this many names of a list are looked at; later ones are never probed.
inline constexpr std::size_t kMaxProbedNames = 1000;

// The names, spelled as given and in their order (duplicates kept), whose call the engine recognises and
// implements. Names that are empty or hold anything but ASCII letters, digits, "." and "_" are left out.
std::vector<std::string> supported_functions(const std::vector<std::string>& names);

}  // namespace calc

// The probe on the blocking pool; it touches no file and takes no workbook-change lock.
platform::Task<util::Expected<std::vector<std::string>>> cmd_formula_functions(platform::Runtime& runtime,
                                                                               std::vector<std::string> names);

}  // namespace local_edit
