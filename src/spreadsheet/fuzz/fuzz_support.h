// Shared by the fuzz targets: wraps fuzz input as the part of a package that a format reads, so that the
// fuzzer spends its time inside the reader rather than in front of the container, and reads every sheet
// the way the catalog does.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "local_data/raw_sheet.h"
#include "local_data/table_detection.h"
#include "spreadsheet/workbook.h"

namespace fuzz {

inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A ZIP package of stored (uncompressed) entries.
inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out, directory;
  for (const auto& [name, data] : parts) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, static_cast<std::uint32_t>(data.size())), put32(out, static_cast<std::uint32_t>(data.size()));
    put16(out, static_cast<std::uint32_t>(name.size())), put16(out, 0);
    out += name;
    out += data;
    put32(directory, 0x02014b50);
    put16(directory, 20), put16(directory, 20), put16(directory, 0), put16(directory, 0), put16(directory, 0),
        put16(directory, 0);
    put32(directory, crc), put32(directory, static_cast<std::uint32_t>(data.size())),
        put32(directory, static_cast<std::uint32_t>(data.size()));
    put16(directory, static_cast<std::uint32_t>(name.size())), put16(directory, 0), put16(directory, 0),
        put16(directory, 0), put16(directory, 0);
    put32(directory, 0), put32(directory, offset);
    directory += name;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, static_cast<std::uint32_t>(parts.size())),
      put16(out, static_cast<std::uint32_t>(parts.size()));
  put32(out, static_cast<std::uint32_t>(directory.size())), put32(out, directory_offset);
  put16(out, 0);
  return out;
}

// Everything the catalog asks of a workbook: sheets, grids, formulas, merges, tables, names, detection.
inline void exercise(std::expected<std::unique_ptr<spreadsheet::Workbook>, std::string> opened) {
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
