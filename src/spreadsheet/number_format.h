// Which number formats show a cell as a date or a duration: that is all the reader needs of them, since
// the files store dates as plain serial numbers.
#pragma once

#include <cstdint>
#include <string_view>

namespace spreadsheet {

enum class FormatClass : std::uint8_t { Number, DateTime, Duration };

// The formats every workbook has without declaring them (ids below 164).
FormatClass builtin_format_class(std::uint32_t id);
// A format code such as "yyyy-mm-dd", "[h]:mm" or "#,##0.00".
FormatClass format_code_class(std::string_view code);

}  // namespace spreadsheet
