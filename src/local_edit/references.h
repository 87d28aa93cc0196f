// Whether a workbook names a sheet or a table column anywhere a rename would break it: formulas of every
// sheet (3-D ranges and external references included), defined names, validation and conditional formats,
// charts, tables and pivot caches. A rename made here refuses when the name is used, instead of rewriting
// every reference as the spreadsheet application does.
//
// The parts are read as text, lower-cased (names compare without regard to case) and with entity and
// character references resolved, so that 'R&amp;D'!A1 reads as 'r&d'!a1.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "package/zip_package.h"
#include "util/error.h"

namespace local_edit::references {

// Whether any scanned part of the package refers to the sheet by name.
util::Expected<bool> names_sheet(const package::ZipPackage& package, std::string_view sheet);
// The first of `columns` that a structured reference in any scanned part names ([Qty], [@Qty],
// Sales[[#This Row],[Qty]]), whatever its table; nothing when none is named.
util::Expected<std::optional<std::string>> named_column(const package::ZipPackage& package,
                                                        const std::vector<std::string>& columns);

// The tests above on one text, already lower-cased and with its references resolved, for a name
// lower-cased the same way.
bool text_names_sheet(std::string_view text, std::string_view sheet);
bool text_names_column(std::string_view text, std::string_view column);

}  // namespace local_edit::references
