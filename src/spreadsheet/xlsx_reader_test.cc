#include "spreadsheet/xlsx_reader.h"

#include <gtest/gtest.h>

#include "spreadsheet/ods_reader.h"

namespace spreadsheet {
namespace {

TEST(SharedFormula, MovesRelativeReferencesOnly) {
  struct Case {
    const char* formula;
    int rows, cols;
    const char* want;
  };
  const Case cases[] = {
      {"A1*2", 2, 0, "A3*2"},
      {"$A$1+A$1+$A1", 1, 1, "$A$1+B$1+$A2"},
      {"SUM(A1:B2)", 1, 0, "SUM(A2:B3)"},
      {"SUM(A:A)", 0, 2, "SUM(C:C)"},
      {"LOG10(A1)", 1, 0, "LOG10(A2)"},
      {"\"A1\"&'B1 sheet'!C1", 1, 0, "\"A1\"&'B1 sheet'!C2"},
      {"Sheet2!B2", 0, 1, "Sheet2!C2"},
      {"Table1[[#This Row],[A1]]", 1, 0, "Table1[[#This Row],[A1]]"},
      {"A1-1", -1, 0, "#REF!-1"},
      {"XFD1+1.5E+3", 0, 1, "#REF!+1.5E+3"},
  };
  for (const auto& c : cases) EXPECT_EQ(shift_formula(c.formula, c.rows, c.cols), c.want) << c.formula;
}

TEST(OoxmlText, DecodesEscapedCharacters) {
  EXPECT_EQ(decode_ooxml_escapes("a_x000D_b_x00e9__xD800_"), "a\rb\u00e9\uFFFD");
  EXPECT_EQ(decode_ooxml_escapes("_x00G1_"), "_x00G1_");
}

TEST(OdsText, TurnsFormulasAndAddressesIntoA1Text) {
  EXPECT_EQ(ods_formula_text("of:=SUM([.A1:.B2];[$Sheet2.C3])"), "SUM(A1:B2,Sheet2!C3)");
  EXPECT_EQ(ods_formula_text("of:=[.B1]+$$OneRange&\"a;[b]\""), "B1+OneRange&\"a;[b]\"");
  EXPECT_EQ(ods_formula_text("of:=['My Sheet'.A1:.A2]"), "'My Sheet'!A1:A2");
  EXPECT_EQ(ods_range_address("$Sheet1.$A$1:.$C$10"), "Sheet1!$A$1:$C$10");
  EXPECT_EQ(iso_date_serial("2021-01-01"), 44197);
  EXPECT_EQ(iso_date_serial("1900-02-28"), 59);
  EXPECT_EQ(iso_date_serial("2021-01-01T12:00:00"), 44197.5);
  EXPECT_EQ(iso_date_serial("2021-13-01"), std::nullopt);
  EXPECT_EQ(iso_duration_days("PT36H"), 1.5);
  EXPECT_EQ(iso_duration_days("P1Y"), std::nullopt);
}

}  // namespace
}  // namespace spreadsheet
