// Formula text in and out: what parses, how it is shown for input, and the keys that let one parsed
// formula serve every cell it was filled into.
#include "formula/parser.h"

#include <gtest/gtest.h>

namespace formula {
namespace {

// Names are compared after case folding, so the literals here have to be in folded form. The
// positions 0 and 1 are what later tests expect in `sheet` and `last_sheet`; any other name gives
// none, which the parser turns into `bad_sheet` and not a failed parse.
ParseContext two_sheets() {
  return ParseContext{[](std::string_view name) -> std::optional<std::uint32_t> {
    if (fold_case(name) == "sheet1") return 0u;
    if (fold_case(name) == "my data") return 1u;
    return std::nullopt;
  }};
}

TEST(Parser, ShowsFormulasForInputAsExcelWritesThem) {
  // Each pair is the text as stored and what formula_text gives back with no offset. Spaces around
  // operators and arguments go, but one between two references is itself the intersection
  // operator, so a single space stays. Sheet names keep the case they were typed in, even where
  // the quotes move: sheet1:'My Data' becomes 'sheet1:My Data'. An error value loses its sheet
  // prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1+2*3", "=1+2*3"},
      {"=  SUM( A1 , $B$2:C3 )", "=SUM(A1,$B$2:C3)"},
      {"sum(a1:a3)", "=SUM(A1:A3)"},
      {"_xlfn.XLOOKUP(1,A:A,B:B)", "=XLOOKUP(1,A:A,B:B)"},
      {"_xlfn._xlws.SORT(A1:A3)", "=SORT(A1:A3)"},
      {"'My Data'!A1+'it''s'!B2", "='My Data'!A1+'it''s'!B2"},
      {"Sheet1!$A:$C", "=Sheet1!$A:$C"},
      {"SUM(2:$5)", "=SUM(2:$5)"},
      {"\"say \"\"hi\"\"\"&A1", "=\"say \"\"hi\"\"\"&A1"},
      {"-(-A1)%", "=-(-A1)%"},
      {"{1,2;-3,\"x\"}", "={1,2;-3,\"x\"}"},
      {"IF(A1,,)", "=IF(A1,,)"},
      {"TRUE<>false", "=TRUE<>FALSE"},
      {"#REF!+Sheet1!#N/A", "=#REF!+#N/A"},
      {"1.5E+20*0.25", "=1.5E+20*0.25"},
      {"Table1[[#This Row],[Price]]*2", "=Table1[[#This Row],[Price]]*2"},
      {"[1]Other!A1", "=[1]Other!A1"},
      {"LOG10(100)+R2C3", "=LOG10(100)+R2C3"},
      {"SUM((A1:A2, A4))", "=SUM((A1:A2,A4))"},
      {"SUM(A1:A3 A2:B2)+1", "=SUM(A1:A3 A2:B2)+1"},
      {"A1:A3  B2 + 1", "=A1:A3 B2+1"},
      {"IF(A1 >0, B1 , C1)", "=IF(A1>0,B1,C1)"},
      {"INDEX(A1:B2,1,1) Sheet1!B:B", "=INDEX(A1:B2,1,1) Sheet1!B:B"},
      {"_xlfn.LET(_xlpm.x,2,_xlpm.f(_xlpm.x))", "=LET(x,2,f(x))"},
      {"SUM(Sheet1:Sheet1!A1)", "=SUM(Sheet1:Sheet1!A1)"},
      {"SUM(sheet1:'My Data'!$B$2:C3)", "=SUM('sheet1:My Data'!$B$2:C3)"},
      {"SUM('Sheet1:My Data'!2:3,Sheet1:Sheet1!B:B)", "=SUM('Sheet1:My Data'!2:3,Sheet1:Sheet1!B:B)"},
      {"'[1]My Data'!A1+[1]!Rate+[1]Sheet1:Sheet2!A1", "='[1]My Data'!A1+[1]!Rate+[1]Sheet1:Sheet2!A1"},
      {"SUM(_xlfn.ANCHORARRAY(E1))+Sheet1!$E$1#", "=SUM(E1#)+Sheet1!$E$1#"},
  };
  for (const auto& [text, shown] : cases) {
    auto parsed = parse_formula(text, two_sheets());
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(formula_text(*parsed), shown) << text;
  }
}

TEST(Parser, RefusesMalformedFormulas) {
  // Some of these fail on meaning and not on punctuation: {1,2;3} has rows of unequal length, {A1}
  // puts a reference in an array constant, and in "A1 1" the space would intersect a cell with a
  // number.
  for (const char* text : {"", "=", "1+", "SUM(1,2", "(1", "\"open", "{1,2;3}", "A1 1", "1..2", "#WHAT?", "{A1}",
                           "'Sheet1!A1", "SUM(1))"}) {
    auto parsed = parse_formula(text, two_sheets());
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().kind, util::ErrorKind::invalid_argument) << text;
  }
  // Nesting is bounded, so a hostile formula cannot exhaust the stack.
  std::string deep(5000, '(');
  // The parentheses balance, so depth is the only thing wrong with this text, and the error kind
  // differs from that of the malformed formulas above.
  deep += "1" + std::string(5000, ')');
  auto parsed = parse_formula(deep, two_sheets());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().sentence, "the formula is nested too deeply");
  EXPECT_EQ(parsed.error().kind, util::ErrorKind::too_large);
}

TEST(Parser, ResolvesSheetsFunctionsAndReferenceShapes) {
  // The formula parses although a sheet and a function in it are unknown: such problems are
  // recorded on the node concerned, so the other arguments stay usable.
  auto parsed = parse_formula("SUM('my data'!B2:A1,Missing!A1,NOTAFUNCTION(1),WEBSERVICE(1,1))", two_sheets());
  ASSERT_TRUE(parsed);
  const auto& args = parsed->children;
  ASSERT_EQ(args.size(), 4u);
  EXPECT_NE(parsed->function, nullptr);
  EXPECT_EQ(args[0].ref.sheet, 1u);
  EXPECT_EQ(args[0].ref.shape, Reference::Shape::Range);
  EXPECT_TRUE(args[1].ref.bad_sheet);
  EXPECT_EQ(args[2].function, nullptr);
  EXPECT_EQ(args[2].call_error, CellError::Name);
  EXPECT_EQ(args[3].call_error, CellError::NotImplemented);
}

// A reference across sheets names both ends as written, so that renaming a sheet can find them.
TEST(Parser, ReferencesAcrossSheetsNameBothEnds) {
  struct Case {
    const char* text;
    std::string first, last;
    std::optional<std::uint32_t> last_sheet;
    bool bad_sheet;
  };
  // The second case runs from position 1 back to position 0: the ends stay in the order written.
  // The last two both lack a `last_sheet`, and only `bad_sheet` tells a span with an unknown end
  // from a plain reference.
  for (const auto& [text, first, last, last_sheet, bad_sheet] : {
           Case{"Sheet1:'My Data'!A1", "Sheet1", "My Data", 1u, false},
           Case{"'my data:Sheet1'!A1:B2", "my data", "Sheet1", 0u, false},
           Case{"Sheet1:Nowhere!A1", "Sheet1", "Nowhere", std::nullopt, true},
           Case{"Sheet1!A1", "Sheet1", "", std::nullopt, false},
       }) {
    auto parsed = parse_formula(text, two_sheets());
    ASSERT_TRUE(parsed) << text;
    ASSERT_EQ(parsed->kind, NodeKind::Ref) << text;
    EXPECT_EQ(parsed->ref.sheet_name, first) << text;
    EXPECT_EQ(parsed->ref.last_sheet_name, last) << text;
    EXPECT_EQ(parsed->ref.last_sheet, last_sheet) << text;
    EXPECT_EQ(parsed->ref.bad_sheet, bad_sheet) << text;
  }
  // The first end of a span may read as a cell: the quick key must not take it for one.
  EXPECT_FALSE(relative_text_key("SUM(S1:S3!A1)", 1, 1));
  // S1 reads as column S, row 1, and a quoted second name must not hide that it is a sheet here.
  EXPECT_FALSE(relative_text_key("SUM(S1:'S 3'!A1)", 1, 1));
}

TEST(Parser, MovesRelativeReferencesByTheCellOffset) {
  auto parsed = parse_formula("A1+$A1+A$1+$A$1+SUM(B:B)+SUM(3:3)", two_sheets());
  ASSERT_TRUE(parsed);
  // Two rows down and one column right: A1 becomes B3, while $A1 moves only its row and A$1 only
  // its column. B:B takes just the column offset and 3:3 just the row offset.
  EXPECT_EQ(formula_text(*parsed, 2, 1), "=B3+$A3+B$1+$A$1+SUM(C:C)+SUM(5:5)");
  // One row up takes row 1 to row 0, off the sheet, so both references with a relative row become
  // #REF!. B:B has no row to move.
  EXPECT_EQ(formula_text(*parsed, -1, 0), "=#REF!+#REF!+A$1+$A$1+SUM(B:B)+SUM(2:2)");
}

TEST(Parser, FilledFormulasShareAKeyAndOthersDoNot) {
  // The context has no sheet lookup, so the formulas given to this helper name no sheets.
  auto key_at = [](const char* text, std::int32_t row, std::int32_t col) {
    auto parsed = parse_formula(text, ParseContext{});
    EXPECT_TRUE(parsed) << text;
    return formula_key(*parsed, row, col);
  };
  // The same formula filled from A1 to B2 and the text key of each agree.
  EXPECT_EQ(key_at("B1*$C$1+\"B1\"", 1, 1), key_at("C2*$C$1+\"B1\"", 2, 2));
  // Seen from (1,1), B1 is no rows and one column away, and so is C2 from (2,2); the quoted B1 is
  // text and stays as it is.
  EXPECT_EQ(relative_text_key("B1*$C$1+\"B1\"", 1, 1), relative_text_key("C2*$C$1+\"B1\"", 2, 2));
  // Absolute parts, texts, names and functions must match exactly.
  EXPECT_NE(key_at("B1*$C$1", 1, 1), key_at("C2*$C$2", 2, 2));
  // The references match as distances here; only the quoted texts differ.
  EXPECT_NE(relative_text_key("B1&\"B1\"", 1, 1), relative_text_key("C2&\"C2\"", 2, 2));
  // LOG10 could also be read as column LOG, row 10, but the parenthesis makes it a function. The
  // arguments lie zero rows and one row away.
  EXPECT_NE(relative_text_key("LOG10(A1)", 1, 1), relative_text_key("LOG10(A2)", 1, 1));
  // The quoted A1 is a sheet name, so it is compared as written and only the cell after it counts
  // as a distance.
  EXPECT_EQ(relative_text_key("'A1'!B1", 1, 1), relative_text_key("'A1'!B2", 2, 1));
  EXPECT_NE(relative_text_key("'A1'!B1", 1, 1), relative_text_key("'A2'!B2", 2, 1));
  // Whole columns move with the cell in a way only the parsed formula shows.
  EXPECT_FALSE(relative_text_key("SUM(B:B)", 1, 1));
  // B:B is one column away from column 1 but none from column 2, so identical text gives different
  // keys.
  EXPECT_NE(key_at("SUM(B:B)", 1, 1), key_at("SUM(B:B)", 1, 2));
  // Both are one column to the right; the differing rows play no part.
  EXPECT_EQ(key_at("SUM(B:B)", 1, 1), key_at("SUM(C:C)", 5, 2));
}

TEST(Parser, CellNamesAndColumnLetters) {
  EXPECT_EQ(column_letters(1), "A");
  EXPECT_EQ(column_letters(28), "AB");
  // The last column: 24*676 + 6*26 + 4 = 16384 for X, F and D.
  EXPECT_EQ(column_letters(16384), "XFD");
  EXPECT_EQ(column_letters(0), "");
  // The flags follow the order of the text, column before row, whereas CellCoord declares
  // `row_abs` first.
  struct Fixed {
    const char* text;
    bool col_abs, row_abs;
  };
  for (const auto& [text, col_abs, row_abs] : {Fixed{"$C$12", true, true}, Fixed{"C$12", false, true},
                                               Fixed{"$C12", true, false}, Fixed{"c12", false, false}}) {
    auto c = parse_cell_name(text);
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(c->row, 12) << text;
    EXPECT_EQ(c->col, 3) << text;
    EXPECT_EQ(c->col_abs, col_abs) << text;
    EXPECT_EQ(c->row_abs, row_abs) << text;
  }
  // The limits are tested just outside: rows start at 1, 1048577 is one past the last row, and
  // four letters go beyond XFD. The whole text must be the name, so trailing letters refuse it.
  for (const char* bad : {"", "A", "12", "A0", "A1048577", "AAAA1", "A1B", "1A"})
    EXPECT_FALSE(parse_cell_name(bad)) << bad;
}

}  // namespace
}  // namespace formula
