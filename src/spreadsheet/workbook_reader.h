// The spreadsheet reader: opens xlsx, xlsm, xlsb, xls and ods workbooks, chosen by their content, and
// gives their sheets, used values, formula texts, merged regions, table objects and defined names.
// Nothing is evaluated: formula cells hold the results the file saved.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "package/zip_package.h"
#include "spreadsheet/workbook_contents.h"
#include "util/error.h"

namespace spreadsheet {

// An xls workbook is read whole into memory; a larger file is refused before it is read (the other formats
// are read part by part under the workbook's budgets).
inline constexpr std::uint64_t kLargestWholeWorkbook = 256ull << 20;

// Opens a workbook from its file, whatever the file's name says.
util::Expected<std::unique_ptr<Workbook>> open_workbook(const std::filesystem::path& path);
util::Expected<std::unique_ptr<Workbook>> open_workbook_bytes(std::string bytes);
// Reads a workbook from its package (xlsx, xlsm, xlsb or ods, told apart by their main parts).
util::Expected<std::unique_ptr<Workbook>> open_workbook_package(package::ZipPackage archive);

}  // namespace spreadsheet
