/*
 * Feeds small sheets, written as rows of strings, to detect_tables and compares the ranges, header
 * rows, column names and row counts that come back. The expectations rest on digit strings being
 * read as numbers and empty strings as blank cells.
 */
#include "local_data/table_detection.h"

#include <gtest/gtest.h>

#include "tests/support/test_sheet.h"

namespace local_data::excel {
namespace {

using testing::make_sheet;
using Rows = std::vector<std::vector<std::string>>;

std::vector<std::string> ranges_of(const Rows& rows) {
  std::vector<std::string> out;
  for (const auto& table : detect_tables("S", make_sheet(rows))) out.push_back(table.range);
  return out;
}

// A header h0, h1 and so on over rows of numbers, so the block is rows + 1 tall; col_offset puts
// blank cells in front of each row.
Rows data_block(std::size_t rows, std::size_t cols, std::size_t col_offset = 0) {
  Rows out;
  std::vector<std::string> header(col_offset);
  for (std::size_t c = 0; c < cols; ++c) header.push_back("h" + std::to_string(c));
  out.push_back(header);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<std::string> row(col_offset);
    for (std::size_t c = 0; c < cols; ++c) row.push_back(std::to_string(r * 10 + c));
    out.push_back(row);
  }
  return out;
}

Rows operator+(Rows a, const Rows& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Detection, SkipsATitleAboveTheHeader) {
  Rows sheet = Rows{{"Quarterly report"}, {}} + data_block(10, 5);
  auto tables = detect_tables("S", make_sheet(sheet));
  ASSERT_EQ(tables.size(), 1u);
  // The title has one distinct value where a widest row of 5 asks for 2, so the header is row 3,
  // counted from 1, and ten data rows reach row 13.
  EXPECT_EQ(tables[0].header_row, 3u);
  EXPECT_EQ(tables[0].range, "A3:E13");
  EXPECT_EQ(tables[0].source, TableSource(Detected{}));
}

TEST(Detection, FindsHeadersByTheirRules) {
  struct Case {
    const char* what;
    Rows sheet;
    std::vector<std::string> want;
  };
  // In the first case the look-ahead of 3 rows ends just before the row of numbers. In the last
  // the title fails the same check and the 30-row window holds nothing else, which ends the band.
  const Case cases[] = {
      {"a header followed by three blank rows is no header", Rows{{"a", "b"}, {}, {}, {}, {"1", "2"}}, {}},
      {"a row of mostly numbers is no header",
       Rows{{"Region", "2021", "2022", "2023"}, {"Name", "a", "b", "c"}, {"y", "4", "5", "6"}},
       {"A2:D3"}},
      {"one blank row inside the data is skipped, two end the table",
       Rows{{"a", "b"}, {"1", "2"}, {}, {"3", "4"}, {}, {}, {"5", "6"}},
       {"A1:B4"}},
      {"a header with nothing under it in its columns yields nothing", Rows{{"a", "b", ""}, {"", "", "x"}}, {}},
      {"a title with 40 blank rows under it hides a table beyond the window",
       Rows{{"Title"}} + Rows(40) + data_block(18, 4),
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ranges_of(c.sheet), c.want) << c.what;
}

TEST(Detection, ThresholdFollowsTheWidestRow) {
  // Widest row 6: a header needs 3 distinct values.
  Rows two_distinct = Rows{{"a", "a", "b", "b", "", ""}} + Rows{{"1", "2", "3", "4", "5", "6"}};
  EXPECT_TRUE(ranges_of(two_distinct).empty());
  Rows three_distinct = Rows{{"a", "b", "c", "", "", ""}} + Rows{{"1", "2", "3", "4", "5", "6"}};
  // The header sets the span to A:C; the row below reaches F, but its numbers keep it from
  // starting a wider table, so it stays data.
  EXPECT_EQ(ranges_of(three_distinct), std::vector<std::string>{"A1:C2"});
}

TEST(Detection, TakesUpToThreeHeaderRowsAboveNumbers) {
  Rows two_rows = {
      {"Item", "Q1", "Q1", "Q2", "Q2"}, {"", "Units", "Revenue", "Units", "Revenue"}, {"pen", "1", "2", "3", "4"}};
  auto tables = detect_tables("S", make_sheet(two_rows));
  ASSERT_EQ(tables.size(), 1u);
  // Units has a number below it, so the second row joins the header and both texts form the name.
  EXPECT_EQ(tables[0].columns[1].name, "Q1 Units");
  EXPECT_EQ(tables[0].rows.size(), 1u);

  // Here only texts stand below Units, so the second row counts as data.
  Rows text_data = {{"Item", "Q1"}, {"", "Units"}, {"pen", "a"}, {"ink", "b"}};
  EXPECT_EQ(detect_tables("S", make_sheet(text_data))[0].header_row, 1u);
  EXPECT_EQ(detect_tables("S", make_sheet(text_data))[0].rows.size(), 3u);

  Rows four_rows = Rows{{"a", "b"}, {"c", "d"}, {"e", "f"}, {"g", "h"}} + data_block(10, 2);
  four_rows.erase(four_rows.begin() + 4);  // numbers straight under the fourth row
  auto deep = detect_tables("S", make_sheet(four_rows));
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(deep[0].columns[0].name, "a c e");
  EXPECT_EQ(deep[0].rows.size(), 11u);  // the fourth header-like row is data
}

TEST(Detection, JoinsSideBySideBlocksOnlyWhenEquallyTall) {
  Rows same;
  Rows left = data_block(3, 2), right = data_block(3, 2);
  for (std::size_t r = 0; r < left.size(); ++r) {
    auto row = left[r];
    row.push_back("");
    row.insert(row.end(), right[r].begin(), right[r].end());
    same.push_back(row);
  }
  // Both blocks fill rows 1 to 4 and join across blank column C; the fifth row added next makes
  // the right one taller, which keeps them apart.
  EXPECT_EQ(ranges_of(same), std::vector<std::string>{"A1:E4"});
  Rows taller = same + Rows{{"", "", "", "9", "9"}};
  EXPECT_EQ(ranges_of(taller), (std::vector<std::string>{"A1:B4", "D1:E5"}));
}

TEST(Detection, AWiderRowOfTextsStartsTheNextTable) {
  Rows sheet = Rows{{"a", "b"}, {"1", "2"}, {"c", "d", "e"}, {"3", "4", "5"}};
  // Three texts exceed the two-column span and reach column C, so row 3 opens a second table
  // instead of being data.
  EXPECT_EQ(ranges_of(sheet), (std::vector<std::string>{"A1:B2", "A3:C4"}));
}

TEST(Detection, StopsAtTwentyTables) {
  Rows sheet;
  // Two blank rows close each block, so the limit, not the sheet, sets the count.
  for (int i = 0; i < 25; ++i) sheet = sheet + data_block(1, 2) + Rows{{}, {}};
  EXPECT_EQ(ranges_of(sheet).size(), 20u);
}

}  // namespace
}  // namespace local_data::excel
