// Test support: builds a RawSheet from rows of cell texts, so a test shows its sheet at a glance.
//   ""          empty             "12"   integer      "2.5"   float
//   "true"      boolean           "#N/A" error        "d:44197.5" date-time serial
//   anything else is text, kept exactly (" " is blank text).
#pragma once

#include <charconv>
#include <initializer_list>
#include <string>
#include <vector>

#include "local_data/raw_sheet.h"

namespace local_data::excel::testing {

inline Value test_value(spreadsheet::TextStore& store, std::string_view text) {
  using spreadsheet::Value;
  if (text.empty()) return Value();
  if (text == "true" || text == "false") return Value::of_bool(text == "true");
  if (text.starts_with('#')) {
    if (auto code = spreadsheet::error_from_text(text)) return Value::of_error(*code);
  }
  if (text.starts_with("d:")) return Value::of_date_time(std::stod(std::string(text.substr(2))), false, false);
  std::int64_t integer = 0;
  if (auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), integer);
      ec == std::errc() && p == text.data() + text.size())
    return Value::of_int(integer);
  double number = 0;
  if (auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
      ec == std::errc() && p == text.data() + text.size())
    return Value::of_float(number);
  return Value::of_text(store.add(text));
}

inline RawSheet make_sheet(const std::vector<std::vector<std::string>>& rows, Position origin = {}) {
  auto store = std::make_shared<spreadsheet::TextStore>();
  RawSheet raw;
  raw.origin = origin;
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.size());
  for (const auto& row : rows) {
    std::vector<Value> cells(width);
    for (std::size_t c = 0; c < row.size(); ++c) cells[c] = test_value(*store, row[c]);
    raw.cells.push_back(std::move(cells));
  }
  raw.texts.push_back(store);
  return raw;
}

}  // namespace local_data::excel::testing
