// Dynamic array functions, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/dynamic_array_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// Pins down array-returning functions by pairing formulas with the text each should give, in two
// tables handed to run_cases. The first covers functions that select, order or generate values,
// the second those that cut, stack or refill arrays. A plain formula keeps only the first element
// of an array, so SUM, ROWS, INDEX or TEXTJOIN wraps many calls to expose a size or a later
// element.
TEST(DynamicArrayFunctions, FilterSortAndPickOutRows) {
  // SEQUENCE(4,3,2,5) holds twelve terms from 2 to 57, which sum to 354. Zero rows give #CALC!, a
  // negative count #VALUE!, and ten million cells #N/IMPL.
  run_cases({
      {"=SUM(FILTER(D1:D5,B1:B5=\"apple\"))", "60"},
      {"=ROWS(FILTER(A1:A5,A1:A5>2))", "3"},
      {"=INDEX(FILTER(A1:D5,B1:B5=\"apple\"),2,4)", "50"},
      {"=FILTER(A1:A5,A1:A5>9)", "#CALC!"},
      {"=FILTER(A1:A5,A1:A5>9,\"none\")", "none"},
      {"=FILTER(A1:A5,{1,0})", "#VALUE!"},
      {"=FILTER(A1:A5,B1:B5)", "#VALUE!"},
      {"=INDEX(SORT(B1:B5),1)", "apple"},
      {"=INDEX(SORT(B1:B5,,-1),1)", "date"},
      {"=INDEX(SORT(A1:D5,4,-1),1,2)", "apple"},
      {"=INDEX(SORT({3,1,2},1,1,TRUE),1,3)", "3"},
      {"=TEXTJOIN(\",\",FALSE,SORT({\"b\";2;TRUE;\"A\";1}))", "1,2,A,b,TRUE"},
      {"=TEXTJOIN(\",\",FALSE,SORT({\"b\";2;TRUE;\"A\";1},1,-1))", "TRUE,b,A,2,1"},
      {"=SORT(A1:A5,2)", "#VALUE!"},
      {"=SORT(A1:A5,1,0)", "#VALUE!"},
      {"=SORT(D1:D5,,-1)", "50"},  // alone in a cell: the first value
      {"=INDEX(SORTBY(B1:B5,D1:D5,-1),1)", "apple"},
      {"=INDEX(SORTBY(A1:A5,B1:B5,1,D1:D5,-1),1)", "5"},  // apples first, the larger D first among them
      {"=SORTBY(A1:A5,D1:D4)", "#VALUE!"},
      {"=ROWS(UNIQUE(B1:B5))", "4"},
      {"=ROWS(UNIQUE(B1:B5,,TRUE))", "3"},
      {"=ROWS(UNIQUE({\"a\";\"A\";\"b\"}))", "2"},  // without regard to case
      {"=COLUMNS(UNIQUE({1,1,2},TRUE))", "2"},
      {"=SUM(SEQUENCE(4,3,2,5))", "354"},
      {"=INDEX(SEQUENCE(2,3),2,1)", "4"},
      {"=SEQUENCE(0)", "#CALC!"},
      {"=SEQUENCE(-1)", "#VALUE!"},
      {"=SEQUENCE(100000,100)", "#N/IMPL"},
      {"=ROWS(RANDARRAY(4,2))", "4"},
      {"=AND(RANDARRAY(20,1,5,7,TRUE)>=5,RANDARRAY(20,1,5,7,TRUE)<=7)", "TRUE"},
      {"=RANDARRAY(2,2,5,1)", "#VALUE!"},
  });
}

// Negative counts work from the end: TAKE(A1:A5,-2) keeps 4 and 5, sum 9, while DROP(A1:A5,-4)
// leaves just the 1. Nothing left is #CALC!.
TEST(DynamicArrayFunctions, ReshapeArrays) {
  // Cells without a source value become #N/A unless EXPAND gets a filler: WRAPROWS(SEQUENCE(5),2)
  // ends in the row 5, #N/A. TOROW with TRUE reads down columns, so {1,2;3,4} becomes 1,3,2,4.
  run_cases({
      {"=INDEX(CHOOSEROWS(A1:B5,-1,1),1,2)", "apple"},
      {"=INDEX(CHOOSECOLS(A1:D5,4,1),2,1)", "20"},
      {"=CHOOSECOLS(A1:B5,3)", "#VALUE!"},
      {"=SUM(TAKE(A1:A5,2))", "3"},
      {"=SUM(TAKE(A1:A5,-2))", "9"},
      {"=SUM(DROP(A1:A5,3))", "9"},
      {"=SUM(DROP(A1:A5,-4))", "1"},
      {"=INDEX(TAKE(A1:D5,1,-1),1)", "10"},
      {"=DROP(A1:A5,5)", "#CALC!"},
      {"=TAKE(A1:A5,0)", "#CALC!"},
      {"=ROWS(VSTACK(A1:A2,D1:D3))", "5"},
      {"=INDEX(VSTACK({1,2},{3}),2,2)", "#N/A"},
      {"=COLUMNS(HSTACK(A1:A2,D1:D2,{7;8}))", "3"},
      {"=ROWS(TOCOL(C1:C5))", "5"},
      {"=ROWS(TOCOL(C1:C5,3))", "3"},
      {"=INDEX(TOROW({1,2;3,4},0,TRUE),2)", "3"},
      {"=INDEX(EXPAND({1,2},2,3,0),2,3)", "0"},
      {"=INDEX(EXPAND({1,2},2),2,1)", "#N/A"},
      {"=EXPAND({1,2},1,1)", "#VALUE!"},
      {"=INDEX(WRAPROWS(SEQUENCE(5),2),3,2)", "#N/A"},
      {"=INDEX(WRAPCOLS(SEQUENCE(5),2),1,3)", "5"},
      {"=WRAPROWS({1,2;3,4},2)", "#VALUE!"},
  });
}

}  // namespace
}  // namespace formula
