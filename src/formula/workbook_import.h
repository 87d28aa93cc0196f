// Builds the engine's workbook from what the spreadsheet reader reads of a file (xlsx, xlsm, xlsb, xls or
// ods): values and cached results, formulas (filled, shared and array ones), each cell's number format,
// hidden rows, defined names and tables. There is one reading of every format, so the reader's limits
// against hostile files hold for the engine as well.
#pragma once

#include <memory>
#include <string>

#include "formula/calc_workbook.h"
#include "spreadsheet/workbook_reader.h"

namespace formula {

util::Expected<std::unique_ptr<Workbook>> import_workbook(spreadsheet::Workbook& book);

}  // namespace formula
