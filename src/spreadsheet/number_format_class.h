// Number formats: which of them show a cell as a date or a duration (the files store dates as plain serial
// numbers), and the codes of the formats every workbook has without declaring them.
#pragma once

#include <cstdint>
#include <string_view>

namespace spreadsheet {

enum class FormatClass : std::uint8_t { Number, DateTime, Duration };

// The formats every workbook has without declaring them (ids below 164).
FormatClass builtin_format_class(std::uint32_t id);
// Their codes as the "en" locale shows them; "General" for ids without one.
std::string_view builtin_format_code(std::uint32_t id);
// A format code such as "yyyy-mm-dd", "[h]:mm" or "#,##0.00".
FormatClass format_code_class(std::string_view code);

}  // namespace spreadsheet
