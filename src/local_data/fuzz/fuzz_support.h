// Shared by the fuzz targets: wraps fuzz input as the part of a package that a format reads, so that the
// fuzzer spends its time inside the reader rather than in front of the container, and reads every sheet
// the way the catalog does.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "local_data/raw_sheet.h"
#include "local_data/table_detection.h"
#include "spreadsheet/workbook_reader.h"
#include "tests/support/test_files.h"

namespace fuzz {

using spreadsheet::testing::put32;
using spreadsheet::testing::stored_zip;

// Everything the catalog asks of a workbook: sheets, grids, formulas, merges, tables, names, detection.
inline void exercise(util::Expected<std::unique_ptr<spreadsheet::Workbook>> opened) {
  if (!opened) return;
  spreadsheet::Workbook& book = **opened;
  (void)book.table_objects();
  for (const auto& name : book.defined_names()) (void)name.refers_to.size();
  for (const auto& sheet : book.sheets()) {
    auto raw = local_data::excel::raw_sheet(book, sheet.name);
    if (!raw) continue;
    for (const auto& row : raw->cells)
      for (const auto& value : row) (void)local_data::excel::cell_json(value).dump();
    (void)local_data::excel::detect_tables(sheet.name, *raw);
  }
}

}  // namespace fuzz
