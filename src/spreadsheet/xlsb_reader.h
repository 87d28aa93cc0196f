// The xlsb reader: the binary record parts inside the ZIP package, sheets streamed record by record.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "spreadsheet/workbook.h"
#include "spreadsheet/zip_archive.h"

namespace spreadsheet {

std::expected<std::unique_ptr<Workbook>, std::string> open_xlsb(ZipArchive archive);

}  // namespace spreadsheet
