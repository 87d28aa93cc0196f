// The xls reader: BIFF8 records (and BIFF5 where its layout is the same) from the compound file's
// workbook stream, with formula tokens turned back into text.
#pragma once

#include <memory>
#include <string>

#include "spreadsheet/workbook_reader.h"

namespace spreadsheet {

util::Expected<std::unique_ptr<Workbook>> open_xls(std::string bytes);

}  // namespace spreadsheet
