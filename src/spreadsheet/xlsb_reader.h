// The xlsb reader: the binary record parts inside the ZIP package, sheets streamed record by record.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "spreadsheet/workbook.h"

namespace spreadsheet {

std::expected<std::unique_ptr<Workbook>, std::string> open_xlsb(std::string bytes);

}  // namespace spreadsheet
