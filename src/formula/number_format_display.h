// Excel number formats: a cell's value as the cell shows it under its format code (General, fixed
// decimals, thousands, percent, scientific, fractions, currency, literal text, sections for negative,
// zero and text, dates, times and elapsed time), for the "en" locale. Colours and fill characters are
// dropped, padding with "_" becomes a space.
#pragma once

#include <string>
#include <string_view>

#include "formula/calc_value.h"

namespace formula {

// The value (a scalar) as shown under the format code.
std::string format_value(const Value& value, std::string_view code, bool date1904);

// Whether the code shows dates or times (used to tell a date cell from a plain number).
bool is_date_format(std::string_view code);

// Whether the code shows elapsed time ("[h]:mm") and no date or time of day, so that it has no calendar
// to run out of.
bool shows_elapsed_time_only(std::string_view code);

}  // namespace formula
