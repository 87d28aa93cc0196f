// New workbooks written from JSON rows: the sheets the assistant sends become a fresh .xlsx package in
// memory, with texts, numbers, booleans and formulas in their cells, a bold header row kept in view, and
// column widths fitted to their contents. Formulas are stored without results and the workbook asks to be
// recalculated when it is opened, since nothing here works them out.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "util/error.h"

namespace local_edit::new_workbook {

// Limits of one call.
inline constexpr std::size_t kMaxCells = 1'000'000;
inline constexpr std::uint64_t kMaxRows = std::uint64_t{1} << 32;
inline constexpr std::size_t kMaxRowLength = 65'536;

// One sheet as received: its name, its rows from the top (each cell a JSON value, from column A
// rightwards), and whether the first row is a header.
struct NewSheet {
  std::string name;
  std::vector<std::vector<nlohmann::json>> rows;
  bool header = true;
};

// Reads one element of "sheets": an object with "name", "rows" and optional "header" (other keys
// ignored), or an array [name, rows] or [name, rows, header]. Refusals use the sentences of the JSON
// argument reader.
util::Expected<NewSheet> sheet_from_json(const nlohmann::json& element);

// What was written of one sheet.
struct WrittenSheet {
  std::string name;
  std::uint64_t rows = 0;     // rows received, empty ones included
  std::uint64_t columns = 0;  // the longest row's length
  nlohmann::ordered_json to_json() const;
};

struct Built {
  std::string bytes;
  std::vector<WrittenSheet> sheets;
};

// The workbook's bytes, or the sentence that says which sheet or cell cannot be written. Pure: touches
// no file.
util::Expected<Built> build(const std::vector<NewSheet>& sheets);

}  // namespace local_edit::new_workbook
