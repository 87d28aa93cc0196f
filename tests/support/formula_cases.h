// Test support for the function library: each formula is worked out over one small sheet of data and its
// value compared as the cell shows it under the General format.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "formula/calc_engine.h"
#include "formula/parser.h"

namespace formula {

struct Case {
  const char* formula;
  const char* shown;
};

// A1:A5 1..5, B1:B5 words, C1:C5 mixed, D1:D5 10..50, E1 a date, E2 a time, F1:G3 a lookup table.
inline constexpr const char* sheet_data[][2] = {
    {"A1", "1"},      {"A2", "2"},          {"A3", "3"},     {"A4", "4"},     {"A5", "5"},    {"B1", "apple"},
    {"B2", "Banana"}, {"B3", "cherry"},     {"B4", "date"},  {"B5", "apple"}, {"C1", "TRUE"}, {"C2", "'3"},
    {"C4", "#N/A"},   {"C5", "0"},          {"D1", "10"},    {"D2", "20"},    {"D3", "30"},   {"D4", "40"},
    {"D5", "50"},     {"E1", "2024-01-15"}, {"E2", "13:45"}, {"F1", "1"},     {"G1", "low"},  {"F2", "10"},
    {"G2", "mid"},    {"F3", "100"},        {"G3", "high"},
};

using CellInput = std::pair<const char*, const char*>;

// The cases over the sheet above, with `extra` cells set after it.
inline void run_cases(const std::vector<Case>& cases, const std::vector<CellInput>& extra = {}) {
  auto model = Model::new_empty("functions", "en", "UTC", "en");
  ASSERT_TRUE(model);
  for (const auto& [name, input] : sheet_data) {
    const auto c = parse_cell_name(name);
    ASSERT_TRUE(model->set_user_input(0, c->row, c->col, input));
  }
  for (const auto& [name, input] : extra) {
    const auto c = parse_cell_name(name);
    ASSERT_TRUE(model->set_user_input(0, c->row, c->col, input));
  }
  const std::int32_t first_row = 100;
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(model->set_user_input(0, first_row + static_cast<std::int32_t>(i), 1, cases[i].formula))
        << cases[i].formula;
  model->evaluate();
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(model->formatted_value(0, first_row + static_cast<std::int32_t>(i), 1).value_or("?"), cases[i].shown)
        << cases[i].formula;
}

// H1 the number 5, H2 the text "5", H3 a formula's empty text, H4 empty, H5 "x".
inline const std::vector<CellInput> empties_and_fives{{"H1", "5"}, {"H2", "'5"}, {"H3", "=\"\""}, {"H5", "x"}};

}  // namespace formula
