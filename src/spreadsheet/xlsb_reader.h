// The xlsb reader: the binary record parts inside the ZIP package, sheets streamed record by record.
#pragma once

#include <memory>
#include <string>

#include "package/zip_package.h"
#include "spreadsheet/workbook_reader.h"

namespace spreadsheet {

util::Expected<std::unique_ptr<Workbook>> open_xlsb(package::ZipPackage archive);

}  // namespace spreadsheet
