// The xlsb reader: the binary record parts inside the ZIP package, sheets streamed record by record.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "package/zip_package.h"
#include "spreadsheet/workbook.h"

namespace spreadsheet {

std::expected<std::unique_ptr<Workbook>, std::string> open_xlsb(package::ZipPackage archive);

}  // namespace spreadsheet
