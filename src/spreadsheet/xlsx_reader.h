// The xlsx and xlsm reader (libzip + expat, the sheet XML streamed).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "package/xml_tokens.h"
#include "package/zip_package.h"
#include "spreadsheet/workbook_reader.h"

namespace spreadsheet {

util::Expected<std::unique_ptr<Workbook>> open_xlsx(package::ZipPackage archive);

// A shared formula's text as seen from a cell `rows` and `cols` away from the formula's first cell:
// relative references move, absolute ($) ones stay, references pushed off the sheet become #REF!.
std::string shift_formula(std::string_view formula, std::int64_t rows, std::int64_t cols);

// OOXML escapes characters that XML cannot carry as _xHHHH_; the writers of workbook changes write them.
using package::decode_ooxml_escapes;

}  // namespace spreadsheet
