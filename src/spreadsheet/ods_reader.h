// The ods reader: content.xml of an OpenDocument spreadsheet, streamed through expat.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "package/zip_package.h"
#include "spreadsheet/workbook_reader.h"

namespace spreadsheet {

util::Expected<std::unique_ptr<Workbook>> open_ods(package::ZipPackage archive);

// "of:=SUM([.A1:.B2];[$Sheet2.C3])" -> "SUM(A1:B2,Sheet2!C3)"
std::string ods_formula_text(std::string_view formula);
// "$'My Sheet'.$A$1:.$C$10" -> "'My Sheet'!$A$1:$C$10"
std::string ods_range_address(std::string_view address);
// ISO dates ("2021-01-01T10:00:00") and durations ("PT36H") as serial day numbers of the 1900 date system.
std::optional<double> iso_date_serial(std::string_view text);
std::optional<double> iso_duration_days(std::string_view text);

}  // namespace spreadsheet
