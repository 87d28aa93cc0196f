// One worksheet as every workbook reader of the catalog sees it: the grid of used values, the merged
// regions and the formula texts, plus the tests and JSON form that apply to a single cell value.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spreadsheet/cell_ref.h"
#include "spreadsheet/workbook_reader.h"

namespace local_data::excel {

using spreadsheet::Position;
using spreadsheet::Region;
using spreadsheet::Value;

struct RawSheet {
  // Rows of equal width; grid position (0, 0) is the sheet cell at `origin`.
  std::vector<std::vector<Value>> cells;
  Position origin;
  std::vector<Region> merged;
  // Formula texts by grid position (row, column).
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> formulas;
  // The texts the values point into.
  std::vector<std::shared_ptr<const spreadsheet::TextStore>> texts;

  std::size_t height() const { return cells.size(); }
  std::size_t width() const { return cells.empty() ? 0 : cells.front().size(); }
  // The value at a grid position, or an empty value outside the grid.
  const Value& at(std::size_t row, std::size_t col) const;
};

util::Expected<RawSheet> raw_sheet(spreadsheet::Workbook& reader, std::string_view sheet);

// Leading and trailing Unicode white space removed.
std::string_view trim_white_space(std::string_view text);
// Not empty, and not text that is blank after trimming white space.
bool is_filled(const Value& value);
// Every run of white space made one space, and trimmed.
std::string collapse_white_space(std::string_view text);
bool is_blank_text(const Value& value);

// Whole floats below 9e15 in magnitude (9,000,000,000,000,000).
bool is_whole_number(double v);

nlohmann::ordered_json cell_json(const Value& value);

}  // namespace local_data::excel
