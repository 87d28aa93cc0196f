// The xlsx and xlsm reader (libzip + expat, the sheet XML streamed). `open_xlsx` is declared in workbook.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace spreadsheet {

// A shared formula's text as seen from a cell `rows` and `cols` away from the formula's first cell:
// relative references move, absolute ($) ones stay, references pushed off the sheet become #REF!.
std::string shift_formula(std::string_view formula, std::int64_t rows, std::int64_t cols);

// OOXML escapes characters that XML cannot carry as _xHHHH_.
std::string decode_ooxml_escapes(std::string_view text);

}  // namespace spreadsheet
