// Operators, coercion, implicit intersection and array evaluation, on a workbook built directly.
#include "formula/evaluator.h"

#include <gtest/gtest.h>

#include "formula/number_format_display.h"
#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// Builds a two-sheet workbook in memory, evaluates it once and compares cells by their displayed
// text. A test places values, names and tables first, then formulas, because each formula is
// parsed against the workbook's parse context as it stands at that moment. Results can be read
// only after evaluate() has run over everything placed.
class EvaluatorTest : public ::testing::Test {
 protected:
  EvaluatorTest() {
    workbook.sheets.emplace_back().name = "Sheet1";
    workbook.sheets.emplace_back().name = "Other";
  }

  // Replaces only the value, so a formula already in the cell stays. The name is dereferenced
  // unchecked and must parse.
  void put(const char* cell, Value v, std::uint32_t sheet = 0) {
    const auto c = parse_cell_name(cell);
    workbook.sheets[sheet].obtain(c->row, c->col).value = std::move(v);
  }

  // Always writes to the first sheet. A parse failure ends only this helper, not the calling test,
  // so the cell is left without the formula and the later comparison fails too.
  void formula(const char* cell, const char* text, std::optional<Area> array_area = std::nullopt) {
    const auto c = parse_cell_name(cell);
    auto f = std::make_shared<Formula>();
    auto parsed = parse_formula(text, workbook.parse_context());
    ASSERT_TRUE(parsed) << text;
    f->root = std::move(*parsed);
    if (array_area) {
      f->is_array = true;
      f->array_area = *array_area;
      for (std::int32_t r = array_area->top; r <= array_area->bottom; ++r)
        for (std::int32_t col = array_area->left; col <= array_area->right; ++col) {
          Cell& member = workbook.sheets[0].obtain(r, col);
          // Each other cell of the area points back to the cell holding the formula: for C1 over
          // C1:C4, C2 to C4 get row 1, column 3. The formula cell must not point to itself.
          if (r != c->row || col != c->col) member.array_row = c->row, member.array_col = c->col;
        }
    }
    workbook.sheets[0].obtain(c->row, c->col).formula = std::move(f);
  }

  std::string shown(const char* cell) {
    const auto c = parse_cell_name(cell);
    const Cell* found = workbook.sheets[0].find(c->row, c->col);
    return found ? format_value(found->value, "General", false) : "<none>";
  }

  // The fixed serial keeps runs repeatable: it is noon on 31 January 2024, 29 days after the 45293
  // expected below for "1/2/2024". The result of evaluate_all is dropped, so an exhausted budget
  // would show up only as wrong cell texts.
  void evaluate() { Evaluator(workbook, 45322.5).evaluate_all(); }

  Workbook workbook;
};

TEST_F(EvaluatorTest, OperatorsFollowExcelPrecedenceAndCoercion) {
  put("A1", 2.0);
  put("A2", std::string("3"));
  put("A3", true);
  put("A4", std::string("x"));
  put("A5", CellError::Div0);
  // Unary minus binds before ^, so -2^2 is (-2)^2 = 4, and ^ groups from the left, so 2^3^2 is 8^2
  // = 64. With two failing operands the left error wins. Comparisons across types rank numbers
  // below text and text below logicals. B9 must stay blank: it equals 0, "" and FALSE alike.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"-2^2", "4"},         {"2^3^2", "64"},         {"1+2*3-4/2", "5"},
      {"(1+2)*3", "9"},      {"10%*A1", "0.2"},       {"A1&A2", "23"},
      {"1+2&3", "33"},       {"1=1=TRUE", "TRUE"},    {"A2+1", "4"},
      {"A3+A3", "2"},        {"A4+1", "#VALUE!"},     {"A5+A4", "#DIV/0!"},
      {"A4+A5", "#VALUE!"},  {"\"a\"=\"A\"", "TRUE"}, {"\"a\"<\"B\"", "TRUE"},
      {"1<\"0\"", "TRUE"},   {"\"z\"<FALSE", "TRUE"}, {"B9=0", "TRUE"},
      {"B9=\"\"", "TRUE"},   {"B9=FALSE", "TRUE"},    {"B9&\"!\"", "!"},
      {"A1/0", "#DIV/0!"},   {"0^-1", "#DIV/0!"},     {"(-8)^(1/3)", "#NUM!"},
      {"1E308*10", "#NUM!"}, {"Other!A1+1", "1"},     {"\"1/2/2024\"+0", "45293"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string cell = "C" + std::to_string(i + 1);
    formula(cell.c_str(), cases[i].first);
  }
  evaluate();
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(shown(("C" + std::to_string(i + 1)).c_str()), cases[i].second) << cases[i].first;
}

TEST_F(EvaluatorTest, RangesMeetSingleCellsByImplicitIntersection) {
  for (int r = 1; r <= 3; ++r) put(("A" + std::to_string(r)).c_str(), r * 10.0);
  formula("B2", "A1:A3*2");     // same row as A2
  formula("B5", "A1:A3*2");     // no row in common
  // The column shared with A1:C1 is B, so the formula picks B1, its own cell, and ends as
  // circular.
  formula("B1", "A1:C1");       // a row range crossing its own column
  formula("E1", "{7,8,9}");     // an array in a plain cell shows its first item
  // Row 2 picks A2, whose 20 is read as the text "20", hence a length of 2.
  formula("F2", "LEN(A1:A3)");  // a function of single values takes the cell of its row
  evaluate();
  EXPECT_EQ(shown("B2"), "40");
  EXPECT_EQ(shown("B5"), "#VALUE!");
  EXPECT_EQ(shown("B1"), "#CIRC!");
  EXPECT_EQ(shown("E1"), "7");
  EXPECT_EQ(shown("F2"), "2");
}

TEST_F(EvaluatorTest, ArrayFormulasWorkElementByElementAndFillTheirArea) {
  for (int r = 1; r <= 3; ++r) {
    put(("A" + std::to_string(r)).c_str(), static_cast<double>(r));
    put(("B" + std::to_string(r)).c_str(), std::string(static_cast<size_t>(r), 'x'));
  }
  formula("C1", "A1:A3*10", Area{0, 1, 3, 4, 3});  // one row more than the result
  // The IF has no third argument, so the array is FALSE, 2, 3; SUM skips the logical and gives 5.
  formula("D1", "SUM(IF(A1:A3>1,A1:A3))", Area{0, 1, 4, 1, 4});
  formula("E1", "SUM(LEN(B1:B3))", Area{0, 1, 5, 1, 5});
  formula("F1", "TRANSPOSE(A1:A3)", Area{0, 1, 6, 1, 8});
  formula("G2", "C2+1");                                    // reads a member of an array
  // Rows 2 and 3 pass the first test, but B2 is "xx", so only row 3 contributes 1.
  formula("D3", "SUMPRODUCT((A1:A3>=2)*(B1:B3<>\"xx\"))");  // array arguments without array entry
  evaluate();
  EXPECT_EQ(shown("C1"), "10");
  EXPECT_EQ(shown("C3"), "30");
  EXPECT_EQ(shown("C4"), "#N/A");
  EXPECT_EQ(shown("D1"), "5");
  EXPECT_EQ(shown("E1"), "6");
  EXPECT_EQ(shown("F1") + shown("G1") + shown("H1"), "123");
  EXPECT_EQ(shown("G2"), "21");
  EXPECT_EQ(shown("D3"), "1");
}

TEST_F(EvaluatorTest, DefinedNamesResolveByScopeAndCannotLoopForever) {
  auto name = [&](const char* n, const char* text, std::optional<std::uint32_t> sheet = std::nullopt) {
    auto f = std::make_shared<Formula>();
    f->root = *parse_formula(text, workbook.parse_context());
    workbook.names.push_back(DefinedName{n, sheet, std::move(f)});
  };
  put("A1", 5.0);
  name("Rate", "Sheet1!$A$1*2");
  // If the sheet scope were ignored, B1 could pick this one and show 101 instead of 5*2+1 = 11.
  name("Rate", "100", 1u);  // only on the other sheet
  name("Loop", "Loop+1");
  formula("B1", "Rate+1");
  formula("B2", "Loop");
  formula("B3", "Unknown");
  evaluate();
  EXPECT_EQ(shown("B1"), "11");
  EXPECT_EQ(shown("B2"), "#CIRC!");
  EXPECT_EQ(shown("B3"), "#NAME?");
}

TEST_F(EvaluatorTest, AFormulaThatCouldNotBeReadIsTheGenericErrorAndHarmsNoOther) {
  // Built by hand because formula() insists on a successful parse; this one has no root, only the
  // failure flag and its source text.
  auto broken = std::make_shared<Formula>();
  broken->parse_failed = true;
  broken->source = "A1 B1";
  workbook.sheets[0].obtain(1, 1).formula = broken;
  formula("A2", "A1+1");
  formula("A3", "IFERROR(A1,5)");
  formula("A4", "2*3");
  evaluate();
  EXPECT_EQ(shown("A1"), "#ERROR!");
  EXPECT_EQ(shown("A2"), "#ERROR!");
  // What A1 would be is unknown, so IFERROR's 5 would be a guess: A3 is not worked out either.
  EXPECT_EQ(shown("A3"), "#ERROR!");
  EXPECT_EQ(shown("A4"), "6");
}

// Column names escape "[", "]", "#" and "'" with a "'" before them in structured references.
TEST_F(EvaluatorTest, StructuredReferencesReadEscapedColumnNames) {
  const std::vector<std::string> columns = {"Item", "Line [net]", "Tax #", "Owner's", "a]b"};
  workbook.tables.push_back(Table{"Items", 0, Area{0, 1, 1, 3, 5}, 1, 0, columns});
  // Column c sums to 20c+7, so columns 2 to 5 give 47, 67, 87 and 107. The totals differ, so a
  // name matched to the wrong column is noticed, and spans add up: 47+67 = 114.
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto col = static_cast<std::int32_t>(i + 1);
    workbook.sheets[0].obtain(1, col).value = columns[i];
    workbook.sheets[0].obtain(2, col).value = 10.0 * col;
    workbook.sheets[0].obtain(3, col).value = 10.0 * col + 7;
  }
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"SUM(Items[Line '[net']])", "47"},
      {"SUM(Items[Tax '#])", "67"},
      {"SUM(Items[Owner''s])", "87"},
      {"SUM(Items[a']b])", "107"},
      {"SUM(Items[[Line '[net']]:[Tax '#]])", "114"},
      {"SUM(Items[[#Data],[Line '[net']]])", "47"},
      {"Items[[#Headers],[Line '[net']]]", "Line [net]"},
      {"SUM(Items[[Owner''s]:[a']b]])", "194"},
      {"SUM(Items[Line [net]])", "#REF!"},
  };
  for (size_t i = 0; i < cases.size(); ++i) formula(("H" + std::to_string(i + 1)).c_str(), cases[i].first);
  evaluate();
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(shown(("H" + std::to_string(i + 1)).c_str()), cases[i].second) << cases[i].first;
}

// Arrays given where a function takes a single value apply it element by element; the common idioms
// built on that must give the number the spreadsheet shows, never a different one.
TEST(ArrayLifting, FunctionsOfSingleValuesApplyElementByElement) {
  // In the LOOKUP(2,1/(...)) cases a row that fails the test becomes a division error and a match
  // becomes 1; as 2 exceeds every 1, the last match is returned, or #N/A when there is none.
  // CHOOSE({2,1},{1,2},{10,20}) picks by position: 10 from the second list, then 2 from the first,
  // making 12.
  run_cases({
      {"=SUM(COUNTIF(B1:B5,{\"apple\",\"date\"}))", "3"},
      {"=SUMPRODUCT(COUNTIF(B1:B5,B1:B5))", "7"},
      {"=SUMPRODUCT(--ISNUMBER(MATCH(D1:D5,{10,30},0)))", "2"},
      {"=SUM(LARGE(A1:A5,{1,2}))", "9"},
      {"=SUM(SMALL(D1:D5,{1,2,3}))", "60"},
      {"=SUM(CHOOSE({1,2},10,20))", "30"},
      {"=SUM(CHOOSE({2,1},{1,2},{10,20}))", "12"},
      {"=SUM(SUMIF(B1:B5,{\"apple\",\"cherry\"},D1:D5))", "90"},
      {"=SUM(INDEX(D1:D5,{1,3}))", "40"},
      {"=SUMPRODUCT(LEN(B1:B5))", "26"},
      {"=SUMPRODUCT((B1:B5=\"apple\")*COUNTIF(B1:B5,B1:B5))", "4"},
      {"=LOOKUP(2,1/(B1:B5=\"apple\"),D1:D5)", "50"},
      {"=LOOKUP(2,1/(A1:A5<3),B1:B5)", "Banana"},
      {"=LOOKUP(2,1/(B1:B5=\"none\"),D1:D5)", "#N/A"},
      {"=INDEX(D1:D5,MATCH(1,INDEX((B1:B5=\"apple\")*(A1:A5>1),0),0))", "50"},
      {"=INDEX(B1:B5,MATCH(1,INDEX((D1:D5>15)*(D1:D5<35),0),0))", "Banana"},
      {"=SUMPRODUCT(SUMIFS(D1:D5,B1:B5,{\"apple\";\"date\"}))", "100"},
      {"=COUNT(MATCH({1,7,3},A1:A5,0))", "2"},
  });
}

TEST(ReferenceOperators, UnionsAndIntersectionsAreReferences) {
  // The inner parentheses make the comma a union instead of an argument separator, while a space
  // intersects: A1:A3 A2:D2 leaves only A2. INDEX takes the area number last and defaults to the
  // first, so asking for a third of two areas is #REF!.
  run_cases({
      {"=SUM((A1:A2,A4))", "7"},
      {"=COUNT((A1:A2,D1:D3))", "5"},
      {"=MAX((A1:A2,D1:D2))", "20"},
      {"=AREAS((A1:A2,A4,B1))", "3"},
      {"=AREAS(A1:B2)", "1"},
      {"=AREAS(A1:B2 B2)", "1"},
      {"=ISREF((A1,A2))", "TRUE"},
      {"=ISREF(A1:A3 A2:B2)", "TRUE"},
      {"=ISREF(1)", "FALSE"},
      {"=SUM(A1:A3 A2:D2)", "2"},
      {"=D1:D5 D3", "30"},
      {"=A1:A3 C1:C3", "#NULL!"},
      {"=INDEX((A1:A5,D1:D5),2,1,2)", "20"},
      {"=INDEX((A1:A5,D1:D5),2,1)", "2"},
      {"=INDEX((A1:A5,D1:D5),2,1,3)", "#REF!"},
      {"=(A1,A2)", "#VALUE!"},
      {"=VLOOKUP(1,(A1:A2,D1:D2),1)", "#N/IMPL"},
  });
}

}  // namespace
}  // namespace formula
