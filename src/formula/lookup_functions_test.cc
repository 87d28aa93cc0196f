// Lookup and reference functions, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/lookup_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// The expected texts pin default arguments as well as results. MATCH without a third argument
// takes the last value not above the key, so 25 stops at 20, position 2, and 5 lies below the
// first value and gives #N/A. XMATCH with 1 or -1 falls to the next larger or smaller value: 35
// gives position 4 (40) or 3 (30).
TEST(LookupFunctions, ComputeAsExcelDoes) {
  run_cases({
      {"=VLOOKUP(\"banana\",B1:D5,3,FALSE)", "20"},
      {"=VLOOKUP(\"b*\",B1:D5,3,FALSE)", "20"},
      {"=VLOOKUP(50,F1:G3,2)", "mid"},
      {"=VLOOKUP(0,F1:G3,2)", "#N/A"},
      {"=VLOOKUP(1,F1:G3,3,FALSE)", "#REF!"},
      {"=HLOOKUP(3,A1:A5,1,FALSE)", "#N/A"},
      {"=HLOOKUP(\"low\",G1:G3,2,FALSE)", "mid"},
      {"=INDEX(D1:D5,3)", "30"},
      {"=INDEX(A1:D5,2,4)", "20"},
      {"=SUM(INDEX(A1:D5,0,4))", "150"},
      {"=INDEX(A1:A5,9)", "#REF!"},
      {"=INDEX({1,2;3,4},2,1)", "3"},
      {"=MATCH(\"cherry\",B1:B5,0)", "3"},
      {"=MATCH(25,D1:D5)", "2"},
      {"=MATCH(5,D1:D5)", "#N/A"},
      {"=MATCH(\"zzz\",B1:B5,0)", "#N/A"},
      {"=XMATCH(40,D1:D5)", "4"},
      {"=XMATCH(35,D1:D5,1)", "4"},
      {"=XMATCH(35,D1:D5,-1)", "3"},
      {"=XMATCH(\"apple\",B1:B5,0,-1)", "5"},
      {"=XLOOKUP(\"date\",B1:B5,D1:D5)", "40"},
      {"=XLOOKUP(\"fig\",B1:B5,D1:D5,\"missing\")", "missing"},
      {"=XLOOKUP(\"fig\",B1:B5,D1:D5)", "#N/A"},
      {"=XLOOKUP(99,F1:F3,G1:G3,,-1)", "mid"},
      {"=SUM(XLOOKUP(2,A1:A5,A1:D5))", "22"},
      {"=LOOKUP(55,F1:F3,G1:G3)", "mid"},
      {"=LOOKUP(500,F1:G3)", "high"},
      {"=SUM(OFFSET(A1,1,3,2,1))", "50"},
      {"=OFFSET(A1,-1,0)", "#REF!"},
      {"=INDIRECT(\"D\"&3)", "30"},
      {"=SUM(INDIRECT(\"Sheet1!A1:A3\"))", "6"},
      {"=INDIRECT(\"nowhere!A1\")", "#REF!"},
      {"=ROW(D4)", "4"},
      {"=ROWS(A1:D5)", "5"},
      {"=COLUMN(D4)", "4"},
      {"=COLUMNS({1,2,3})", "3"},
      {"=ADDRESS(3,28)", "$AB$3"},
      {"=ADDRESS(3,2,4,TRUE,\"My Sheet\")", "'My Sheet'!B3"},
  });
}

// H4 is the lookup value in each case. Exact and approximate lookups alike must end in #N/A
// instead of a position, and COUNTIF follows the same rule by counting 0.
TEST(Lookups, AnEmptyLookupValueMatchesNoEmptyCell) {
  run_cases(
      {
          {"=MATCH(H4,H1:H5,0)", "#N/A"},
          {"=MATCH(H4,H1:H5)", "#N/A"},
          {"=VLOOKUP(H4,H3:H5,1,FALSE)", "#N/A"},
          {"=XLOOKUP(H4,H3:H5,H3:H5)", "#N/A"},
          {"=XMATCH(H4,H3:H5)", "#N/A"},
          {"=COUNTIF(H1:H5,H4)", "0"},
      },
      empties_and_fives);
}

// SINGLE picks the cell of the range that lies on the formula's own row: in H3 that is D3, 30,
// doubled to 60, while row 4 lies outside D1:E2 and gives #VALUE!. Moving these formulas to other
// rows changes the answers.
TEST(ReferenceFunctions, IntersectAndTrimRanges) {
  // TRIMRANGE sees only I15 and J18 filled inside H10:K30, so it keeps I15:J18, 4 rows by 2
  // columns. Mode 1 trims leading rows only (15 to 30, 16 rows), mode 2 trailing ones only (10 to
  // 18, 9 rows).
  run_cases(
      {
          {"=H3", "60"},
          {"=H4", "#VALUE!"},
          {"=SINGLE({7,8;9,10})", "7"},
          {"=ISREF(SINGLE(A90:A200))", "TRUE"},
          {"=CELL(\"address\",TRIMRANGE(H10:K30))", "$I$15"},
          {"=ROWS(TRIMRANGE(H10:K30))&\"x\"&COLUMNS(TRIMRANGE(H10:K30))", "4x2"},
          {"=ROWS(TRIMRANGE(H10:K30,2))&\"x\"&COLUMNS(TRIMRANGE(H10:K30,,0))", "9x4"},
          {"=ROWS(TRIMRANGE(H10:K30,1))", "16"},
          {"=TRIMRANGE(H31:K40)", "#N/IMPL"},
          {"=TRIMRANGE(H10:K30,4)", "#VALUE!"},
          {"=TRIMRANGE({1,2})", "#VALUE!"},
          {"=PERCENTOF(D1:D2,D1:D5)", "0.2"},
          {"=PERCENTOF(D1:D5*(A1:A5>3),D1:D5)", "0.6"},
          {"=PERCENTOF(1,A1-A1)", "#DIV/0!"},
          // No connection to an OLAP server exists.
          {"=CUBEVALUE(\"ThisWorkbookDataModel\",\"[Measures].[Sales]\")", "#NAME?"},
          {"=CUBEMEMBER(C4,\"[Year]\")", "#N/A"},
          {"=CUBESETCOUNT(CUBESET(\"x\",\"y\"))", "#NAME?"},
      },
      {{"H3", "=SINGLE(D1:D5)*2"}, {"H4", "=SINGLE(D1:E2)"}, {"I15", "x"}, {"J18", "1"}});
}

}  // namespace
}  // namespace formula
