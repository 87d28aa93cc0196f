#include "spreadsheet/biff_formula.h"

#include <gtest/gtest.h>

namespace spreadsheet {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(FormulaTokens, ReadReferencesOfEachDialect) {
  FormulaNames names;
  names.sheets = {"Data", "My Sheet"};
  names.external_sheets = {1, std::nullopt};
  struct Case {
    Dialect dialect;
    std::string tokens;
    Position cell;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      // A reference: row 2, column 1; bit 15 of the column field marks the row relative, bit 14 the column.
      {Dialect::Biff8, bytes({0x24, 2, 0, 1, 0x80}), {}, "$B3"},
      {Dialect::Biff8, bytes({0x24, 2, 0, 1, 0x40}), {}, "B$3"},
      {Dialect::Xlsb, bytes({0x24, 2, 0, 0, 0, 1, 0xC0}), {}, "B3"},
      {Dialect::Biff5, bytes({0x24, 2, 0x80, 1}), {}, "$B3"},
      // Shared-formula offsets: one row up and one column left of E6.
      {Dialect::Biff8, bytes({0x2C, 0xFF, 0xFF, 0xFF, 0xFF}), {5, 5}, "E5"},
      {Dialect::Xlsb, bytes({0x2C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), {5, 5}, "E5"},
      // 'My Sheet'!$A$1:$C$10 + 2, and a reference to another workbook's sheet.
      {Dialect::Biff8, bytes({0x3B, 0, 0, 0, 0, 9, 0, 0, 0, 2, 0, 0x1E, 2, 0, 0x03}), {}, "'My Sheet'!$A$1:$C$10+2"},
      {Dialect::Biff8, bytes({0x3A, 1, 0, 0, 0, 0, 0}), {}, "#REF!$A$1"},
      // SUM(A1, "x""y") through a variable-argument function, and a string in each dialect.
      {Dialect::Biff8,
       bytes({0x24, 0, 0, 0, 0xC0, 0x17, 3, 0, 'x', '"', 'y', 0x22, 2, 4, 0}),
       {},
       "SUM(A1,\"x\"\"y\")"},
      {Dialect::Xlsb, bytes({0x17, 1, 0, 'z', 0}), {}, "\"z\""},
      // Damaged: an operator without operands, a reference cut short, an unknown token.
      {Dialect::Biff8, bytes({0x03}), {}, std::nullopt},
      {Dialect::Biff8, bytes({0x24, 2, 0}), {}, std::nullopt},
      {Dialect::Biff8, bytes({0x18, 0}), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    names.dialect = c.dialect;
    std::size_t budget = 1 << 20;
    EXPECT_EQ(formula_text(c.tokens, names, c.cell, budget), c.want) << c.want.value_or("none");
  }
}

TEST(FormulaTokens, StopWhenTheBudgetIsSpent) {
  FormulaNames names;
  std::string tokens = bytes({0x17, 100, 0}) + std::string(100, 'a');
  for (int i = 0; i < 200; ++i) tokens += bytes({0x17, 100, 0}) + std::string(100, 'a') + bytes({0x08});
  std::size_t budget = 1 << 20;
  EXPECT_EQ(formula_text(tokens, names, {}, budget), std::nullopt);  // the text grows past 16 KB
  budget = 50;
  EXPECT_EQ(formula_text(bytes({0x17, 100, 0}) + std::string(100, 'a'), names, {}, budget), std::nullopt);
}

}  // namespace
}  // namespace spreadsheet
