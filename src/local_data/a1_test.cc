/*
 * Checks the parsing and writing of A1 text with tables of cases, where an empty optional means
 * that the text must be refused.
 */
#include "local_data/a1.h"

#include <gtest/gtest.h>

namespace local_data::excel {
namespace {

TEST(A1, ParsesCellsAndRefusesMalformedOnes) {
  struct Case {
    const char* text;
    std::optional<SheetPos> want;
  };
  // Row 4294967295 is the last that fits 32 bits and is stored one lower. XFE lies one past
  // Excel's last column, XFD, and still parses.
  const Case cases[] = {
      {"b3", SheetPos{2, 1}},
      {"  B3 ", SheetPos{2, 1}},
      {"A1", SheetPos{0, 0}},
      {"AA10", SheetPos{9, 26}},
      {"B0", std::nullopt},
      {"3B", std::nullopt},
      {"B", std::nullopt},
      {"B-3", std::nullopt},
      {"B3C", std::nullopt},
      {"", std::nullopt},
      {"B+3", std::nullopt},
      {"A4294967296", std::nullopt},
      {"A4294967295", SheetPos{4294967294u, 0}},
      {"XFE1", SheetPos{0, 16384}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_a1_cell(c.text), c.want) << c.text;
}

TEST(A1, ParsesRangesWithSheetPrefixesAndDollars) {
  struct Case {
    const char* text;
    std::optional<Region> want;
  };
  // "B3:" fails because its second corner is empty, while "x!y!A1:A2" loses all up to the last
  // '!'.
  const Case cases[] = {
      {"$B$3", Region{2, 1, 2, 1}},
      {"Sheet1!$B$3", Region{2, 1, 2, 1}},
      {"'My Sheet'!B3:G20", Region{2, 1, 19, 6}},
      {"C5:A1", Region{0, 0, 4, 2}},
      {"A1:B2:C3", std::nullopt},
      {"B3:", std::nullopt},
      {"x!y!A1:A2", Region{0, 0, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_a1_range(c.text), c.want) << c.text;
}

TEST(A1, WritesColumnLettersAndRanges) {
  // The pairs straddle the points where a letter is added: 25 to 26 and 701 to 702.
  const std::pair<std::uint32_t, const char*> letters[] = {{0, "A"}, {25, "Z"}, {26, "AA"}, {701, "ZZ"}, {702, "AAA"}};
  for (const auto& [col, want] : letters) EXPECT_EQ(column_letters(col), want);
  EXPECT_EQ(a1_range(Region{2, 1, 2, 1}), "B3:B3");
  EXPECT_EQ(a1_range(*parse_a1_range("G20:B3")), "B3:G20");
}

}  // namespace
}  // namespace local_data::excel
