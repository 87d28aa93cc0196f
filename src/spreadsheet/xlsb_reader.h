// The xlsb reader: the binary record parts inside the ZIP package, sheets streamed record by record.
#pragma once

#include <memory>
#include <string>

#include "spreadsheet/workbook.h"
#include "spreadsheet/zip_archive.h"

namespace spreadsheet {

util::Expected<std::unique_ptr<Workbook>> open_xlsb(ZipArchive archive);

}  // namespace spreadsheet
