// Values as the binary formats (xls, xlsb) store them: UTF-16LE and 8-bit texts made UTF-8, error codes,
// and RK numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "spreadsheet/cell_value.h"
#include "util/text.h"

namespace spreadsheet {

using util::append_utf8;
// Unpaired surrogates become U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);
// Windows-1252, which also covers Latin-1; used for 8-bit strings of any code page.
std::string cp1252_to_utf8(std::string_view bytes);

// The error codes of the binary formats (0x07 is #DIV/0!, 0x2A is #N/A, ...).
std::optional<ErrorCode> error_from_code(std::uint8_t code);

// RK numbers: 30 bits of an integer or of a double's high half, optionally divided by 100.
Value rk_value(std::uint32_t rk);

}  // namespace spreadsheet
