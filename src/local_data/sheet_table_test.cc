/*
 * Checks the way from a grid of cells to a typed table, mostly on small sheets written out as
 * strings. The region tests go through the public entry points with sheet ranges such as "A2:B3",
 * while the build_table tests pass grid rows and columns directly, counted from 0. The remaining
 * cases call unique_names and convert alone, to reach pairings a whole sheet would not show as
 * plainly.
 */
#include "local_data/sheet_table.h"

#include <gtest/gtest.h>

#include "tests/support/test_sheet.h"

namespace local_data::excel {
namespace {

using testing::make_sheet;

std::vector<std::string> names_of(const SheetTable& table) {
  std::vector<std::string> out;
  for (const auto& column : table.columns) out.push_back(column.name);
  return out;
}

std::vector<ColumnKind> kinds_of(const SheetTable& table) {
  std::vector<ColumnKind> out;
  for (const auto& column : table.columns) out.push_back(column.kind);
  return out;
}

TEST(TableInRegion, CutsTheRegionToTheUsedCellsAndKeepsRowsAcrossBlankOnes) {
  auto raw = make_sheet({{"Name", "Qty"}, {"a", "1"}, {"", ""}, {"b", "2"}}, {2, 1});  // used cells from B3
  auto table = table_in_region("S", raw, *spreadsheet::parse_region_ref("A1:Z1000"), 1, Defined{"t"});
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->range, "B3:C6");  // the span cut to the used cells
  EXPECT_EQ(table->header_row, 3u);
  EXPECT_EQ(names_of(*table), (std::vector<std::string>{"Name", "Qty"}));
  ASSERT_EQ(table->rows.size(), 2u);
  // Index 1 is the row for "b": the blank row between the two is skipped without leaving an empty
  // row in the table.
  EXPECT_EQ(table->rows[1][1], Cell(std::int64_t{2}));
  EXPECT_EQ(table->source, TableSource(Defined{"t"}));
}

TEST(TableInRegion, ReportsRegionsWithoutCellsOrData) {
  // With the origin at B3, the total row is sheet row 4, so B3:C4 has a header and no row that can
  // stay as data.
  auto raw = make_sheet({{"Name", "Qty"}, {"Total", "3"}}, {2, 1});
  struct Case {
    const char* range;
    std::uint32_t header_rows;
    const char* error;
  };
  const Case cases[] = {
      {"A1:A2", 1, "the range holds no cells"},                     // above and left of the used cells
      {"B10:C20", 1, "the range holds no cells"},                   // below them
      {"B3:C4", 1, "the range has no data rows under its header"},  // only a total row
      {"B3:C3", 0, "the range has no data rows under its header"},  // 0 header rows read as 1
  };
  for (const auto& c : cases) {
    auto table = table_in_region("S", raw, *spreadsheet::parse_region_ref(c.range), c.header_rows, Detected{});
    ASSERT_FALSE(table) << c.range;
    EXPECT_EQ(table.error().sentence, c.error) << c.range;
  }
}

TEST(TableInRegion, HeaderlessRegionKeepsItsFirstRowAsData) {
  auto raw = make_sheet({{"Title"}, {"a", "1"}, {"b", "2"}});
  // The range starts below the title in row 1. No row is used up as a header, so both rows of the
  // range are data.
  auto table = headerless_table_in_region("S", raw, *spreadsheet::parse_region_ref("A2:B3"), ExcelTable{"T"});
  ASSERT_TRUE(table);
  EXPECT_EQ(names_of(*table), (std::vector<std::string>{"column_1", "column_2"}));
  EXPECT_EQ(table->rows.size(), 2u);
  EXPECT_EQ(table->range, "A2:B3");
}

TEST(BuildTable, LeavesOutTotalRowsWithAWarning) {
  auto raw = make_sheet({{"Item", "Amount"}, {"a", "1"}, {"b", "2"}, {"Grand Total", "3"}, {"Total", ""}});
  // Row 2 has the plain label "b", so the formula alone marks it as a subtotal; its lower case
  // shows that the search ignores case.
  raw.formulas[{2, 1}] = "subtotal(9,B2:B3)";
  auto table = build_table("S", raw, {0}, 0, 1, {1, 2, 3, 4}, Detected{});
  ASSERT_TRUE(table);
  // Row 3 holds the label and a number; row 2 holds a SUBTOTAL formula; "Total" without a number stays.
  ASSERT_EQ(table->rows.size(), 2u);
  EXPECT_EQ(table->rows[1][0], Cell(std::string("Total")));
  EXPECT_EQ(table->warnings,
            std::vector<std::string>{
                "left out 2 total or subtotal row(s), so sums over this table do not count anything twice"});
  // The last row, "Total" without a number, stays, so the range reaches row 5 and spans the two
  // dropped rows.
  EXPECT_EQ(table->range, "A1:B5");
}

TEST(BuildTable, NamesColumnsFromSeveralHeaderRows) {
  // "Q1" carries over "Revenue" but not into the last column, which has no header text at all and
  // is kept only for its value 3. The repeated "Region" is used once.
  auto raw = make_sheet({{"Region", "Q1", "", ""}, {"Region", "Units", "Revenue", ""}, {"x", "1", "2", "3"}});
  auto table = build_table("S", raw, {0, 1}, 0, 3, {2}, Detected{});
  ASSERT_TRUE(table);
  EXPECT_EQ(names_of(*table), (std::vector<std::string>{"Region", "Q1 Units", "Q1 Revenue", "column_4"}));
}

TEST(BuildTable, MakesNamesUniqueWithoutEverRepeatingOne) {
  struct Case {
    std::vector<std::string> names, want;
  };
  // In the first case the third name finds both "sales" and "sales_2" taken when case is ignored,
  // so it goes on to 3. In the last, the generated x_2 comes first and pushes the real one to
  // x_2_2.
  const Case cases[] = {
      {{"Sales", "sales", "Sales"}, {"Sales", "sales_2", "Sales_3"}},
      {{"x", "x_2", "x"}, {"x", "x_2", "x_3"}},
      {{"x", "x", "x_2"}, {"x", "x_2", "x_2_2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_names(c.names), c.want);
}

TEST(BuildTable, InfersOneKindPerColumn) {
  // In "stamp", 44197 falls on midnight and 44198.25 is 06:00 the next day, so the column widens
  // to DateTime. In "late", a date beside the number 7 leaves only Text. The #N/A has no say in
  // the kind of "ints" but is counted for the warning.
  auto raw = make_sheet({{"ints", "mixed", "text", "dates", "stamp", "flags", "late"},
                         {"1", "1", "1", "d:44197", "d:44197", "true", "d:44197.5"},
                         {"3.0", "2.5", "x", "d:44198", "d:44198.25", "false", "7"},
                         {"#N/A", "", "", "", "", "", ""}});
  auto table = build_table("S", raw, {0}, 0, 6, {1, 2, 3}, Detected{});
  ASSERT_TRUE(table);
  EXPECT_EQ(kinds_of(*table),
            (std::vector<ColumnKind>{ColumnKind::Int, ColumnKind::Float, ColumnKind::Text, ColumnKind::Date,
                                     ColumnKind::DateTime, ColumnKind::Bool, ColumnKind::Text}));
  EXPECT_EQ(table->rows[1][0], Cell(std::int64_t{3}));
  EXPECT_EQ(table->rows[2][0], Cell(std::monostate{}));
  EXPECT_EQ(table->rows[0][2], Cell(std::string("1")));
  EXPECT_EQ(table->rows[0][3], Cell(Date{2021, 1, 1}));
  EXPECT_EQ(table->rows[1][4], Cell(DateTime{{2021, 1, 2}, 6, 0, 0, 0}));
  // The text of a date in a Text column is its calendar form, not the serial number.
  EXPECT_EQ(table->rows[0][6], Cell(std::string("2021-01-01 12:00:00")));
  EXPECT_EQ(table->warnings,
            std::vector<std::string>{"1 cell(s) held Excel errors (#N/A, #REF!, \u2026) and were read as empty"});
}

TEST(Convert, FollowsTheColumnKind) {
  using spreadsheet::Value;
  EXPECT_EQ(convert(Value::of_float(3.0), ColumnKind::Text), Cell(std::string("3")));
  // The fraction is cut toward zero, so -2.5 gives -2 and not -3.
  EXPECT_EQ(convert(Value::of_float(-2.5), ColumnKind::Int), Cell(std::int64_t{-2}));
  EXPECT_EQ(convert(Value::of_float(2.5), ColumnKind::Text), Cell(std::string("2.5")));
  EXPECT_EQ(convert(Value::of_int(4), ColumnKind::Float), Cell(4.0));
  EXPECT_EQ(convert(Value::of_bool(false), ColumnKind::Text), Cell(std::string("false")));
  // This value has no calendar date: a Date column gets null, while a Text column keeps the number
  // as text.
  EXPECT_EQ(convert(Value::of_date_time(1.5, false, true), ColumnKind::Date), Cell(std::monostate{}));
  EXPECT_EQ(convert(Value::of_date_time(1.5, false, true), ColumnKind::Text), Cell(std::string("1.5")));
}

TEST(BuildTable, FormulaColumnsSavedWithoutResultsReadAsEmpty) {
  // Both f and g have formulas in each data row, but f holds only 0 and empty, while the saved 5
  // in g shows that results were stored, so g keeps its values.
  auto raw = make_sheet({{"a", "f", "g"}, {"1", "0", "0"}, {"2", "", "5"}});
  for (std::uint32_t r : {1u, 2u}) {
    raw.formulas[{r, 1}] = "A2*2";
    raw.formulas[{r, 2}] = "A2*3";
  }
  auto table = build_table("S", raw, {0}, 0, 2, {1, 2}, Detected{});
  ASSERT_TRUE(table);
  EXPECT_EQ(kinds_of(*table), (std::vector<ColumnKind>{ColumnKind::Int, ColumnKind::Text, ColumnKind::Int}));
  EXPECT_EQ(table->rows[0][1], Cell(std::monostate{}));
  EXPECT_EQ(table->warnings, std::vector<std::string>{
                                 "column \"f\" holds formulas whose results were not saved in the file, so it reads as "
                                 "empty; opening and saving the file in Excel fixes it"});
}

}  // namespace
}  // namespace local_data::excel
