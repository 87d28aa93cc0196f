/*
 * Checks how one cell value becomes JSON, when a cell counts as filled, and how runs of white
 * space in a header shrink to one space.
 */
#include "local_data/raw_sheet.h"

#include <gtest/gtest.h>

#include "tests/support/test_sheet.h"

namespace local_data::excel {
namespace {

using nlohmann::ordered_json;
using spreadsheet::Value;

TEST(CellJson, GivesEachKindItsJsonForm) {
  spreadsheet::TextStore store;
  const std::string long_text(250, 'x');
  struct Case {
    Value value;
    ordered_json want;
  };
  // Serial 44197 has no day fraction, so it gives a date alone, while .5 adds 12:00:00. The
  // 250-letter text keeps 200 letters and gains an ellipsis.
  const Case cases[] = {
      {Value(), nullptr},
      {Value::of_int(-4), -4},
      {Value::of_float(3.0), 3},
      {Value::of_float(2.5), 2.5},
      {Value::of_float(9e15), 9e15},
      {Value::of_float(std::nan("")), nullptr},
      {Value::of_bool(true), true},
      {Value::of_error(spreadsheet::ErrorCode::NA), "#N/A"},
      {Value::of_date_time(44197, false, false), "2021-01-01"},
      {Value::of_date_time(44197.5, false, false), "2021-01-01 12:00:00"},
      {Value::of_date_time(1.5, false, true), "1.5"},
      {Value::of_text(store.add(long_text)), std::string(200, 'x') + "\u2026"},
      {Value::of_text(store.add("2021-01-01T10:00:00"), spreadsheet::Kind::IsoDateTime), "2021-01-01T10:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_json(c.value), c.want) << c.want.dump();
}

TEST(CellJson, CutsLongTextsAtCharactersNotBytes) {
  spreadsheet::TextStore store;
  std::string text;
  // The letter takes two bytes in UTF-8, so 201 of them are 402 bytes; a cut at 200 bytes would
  // leave only 100.
  for (int i = 0; i < 201; ++i) text += "\u00e9";
  const auto json = cell_json(Value::of_text(store.add(text)));
  std::string want;
  for (int i = 0; i < 200; ++i) want += "\u00e9";
  EXPECT_EQ(json, want + "\u2026");
}

TEST(Filled, BlankTextIsNotFilledWhateverItsWhiteSpace) {
  // The third cell mixes a no-break space, a tab and an ideographic space. A zero is a value, so
  // it counts as filled.
  auto raw = testing::make_sheet({{"", " ", "\u00a0\t\u3000", "x", "0"}});
  const bool want[] = {false, false, false, true, true};
  for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(is_filled(raw.at(0, c)), want[c]) << c;
  EXPECT_EQ(collapse_white_space("  Unit\n\n price\u00a0 "), "Unit price");
}

// A header's white space is Unicode's; a broken byte is content and keeps the space after it.
TEST(Filled, HeaderWhiteSpaceCollapsesAroundBrokenBytes) {
  struct Case {
    std::string text;
    std::string want;
  };
  // U+200B is not Unicode white space, so it stays. A lone C2, the overlong space C0 A0 and the
  // first two bytes of U+3000 are malformed UTF-8 and must not pass for a space.
  const Case cases[] = {
      {"\u3000Unit\u2028price\u200B", "Unit price\u200B"},
      {"Unit\xC2 price", "Unit\xC2 price"},
      {"Unit \xC0\xA0price", "Unit \xC0\xA0price"},
      {"Unit \xE3\x80", "Unit \xE3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_white_space(c.text), c.want) << c.text;
  auto raw = testing::make_sheet({{"\xC0\xA0", "\u2029"}});
  EXPECT_TRUE(is_filled(raw.at(0, 0)));
  EXPECT_FALSE(is_filled(raw.at(0, 1)));
}

}  // namespace
}  // namespace local_data::excel
