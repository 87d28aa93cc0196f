/*
 * Finds a table's data rows below its headers, and resolves a sheet name to the index that the
 * format's own `read_sheet_at` takes.
 */
#include "spreadsheet/workbook_contents.h"

namespace spreadsheet {

std::optional<Region> TableObject::data_area() const {
  // Added in 64 bits, so a large `header_rows` cannot wrap round to a small row and pass the check
  // below.
  const std::uint64_t first = static_cast<std::uint64_t>(ref.first_row) + header_rows;
  if (first > ref.last_row) return std::nullopt;
  return Region{static_cast<std::uint32_t>(first), ref.first_col, ref.last_row, ref.last_col};
}

std::vector<std::string> Workbook::sheet_names() const {
  std::vector<std::string> out;
  out.reserve(sheets_.size());
  for (const auto& sheet : sheets_) out.push_back(sheet.name);
  return out;
}

util::Expected<SheetContent> Workbook::read_sheet(std::string_view name) {
  for (std::size_t i = 0; i < sheets_.size(); ++i) {
    if (sheets_[i].name != name) continue;
    if (sheets_[i].not_worksheet) return util::fail(util::ErrorKind::invalid_argument, *sheets_[i].not_worksheet);
    return read_sheet_at(i);
  }
  return util::fail(util::ErrorKind::not_found, "the workbook has no sheet named " + std::string(name));
}

}  // namespace spreadsheet
