// Finds the tables of a sheet that carries neither stored definitions nor table objects: blocks of header
// cells over rows of data, with titles, notes, totals, blank separators and side-by-side blocks around them.
#pragma once

#include <string>
#include <vector>

#include "local_data/raw_sheet.h"
#include "local_data/sheet_table.h"

namespace local_data::excel {

inline constexpr std::size_t kHeaderWindow = 30;
inline constexpr std::size_t kHeaderLookAhead = 3;
inline constexpr std::size_t kHeaderSample = 5;
inline constexpr std::size_t kMaxHeaderRows = 3;
inline constexpr std::size_t kMaxDetectedTables = 20;

// The sheet's tables, bands from left to right and top to bottom within a band; never fails.
std::vector<SheetTable> detect_tables(const std::string& sheet, const RawSheet& raw);

}  // namespace local_data::excel
