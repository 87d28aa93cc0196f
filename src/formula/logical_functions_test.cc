// Logical functions, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/logical_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// IF without its third argument gives FALSE when the condition fails, while an argument left empty
// between two commas counts as 0. IFNA catches #N/A alone, so #DIV/0! passes through it; IFERROR
// catches both. IFS and SWITCH end in #N/A when nothing matches and no default is given. CHOOSE
// hands a range on as a range, so SUM adds up D1:D2.
TEST(LogicalFunctions, ComputeAsExcelDoes) {
  run_cases({
      {"=IF(A1>0,\"yes\",\"no\")", "yes"},
      {"=IF(A1>5,\"yes\")", "FALSE"},
      {"=IF(C4,1,2)", "#N/A"},
      {"=IF(TRUE,,1)", "0"},
      {"=IF(FALSE,1/0,2)", "2"},  // the branch not taken is not evaluated
      {"=IFS(A1>1,\"a\",A2>1,\"b\")", "b"},
      {"=IFS(A1>1,\"a\")", "#N/A"},
      {"=IFERROR(1/0,\"none\")", "none"},
      {"=IFERROR(C4,0)", "0"},
      {"=IFNA(C4,\"na\")", "na"},
      {"=IFNA(1/0,\"na\")", "#DIV/0!"},
      {"=AND(A1:A5)", "TRUE"},
      {"=AND(TRUE,C5)", "FALSE"},
      {"=OR(B1:B2)", "#VALUE!"},
      {"=OR(FALSE,1)", "TRUE"},
      {"=XOR(TRUE,TRUE,TRUE)", "TRUE"},
      {"=NOT(0)", "TRUE"},
      {"=SWITCH(A2,1,\"one\",2,\"two\",\"other\")", "two"},
      {"=SWITCH(9,1,\"one\")", "#N/A"},
      {"=CHOOSE(2,\"a\",\"b\",\"c\")", "b"},
      {"=SUM(CHOOSE(2,A1:A2,D1:D2))", "30"},
      {"=CHOOSE(4,\"a\",\"b\")", "#VALUE!"},
  });
}

// The two sides are not treated alike. As the value being switched on, the empty cell H4 equals
// empty text but not 0 or FALSE; as a case value it equals 0, empty text and FALSE alike.
TEST(LogicalFunctions, SwitchReadsAnEmptyCellAsEmptyText) {
  run_cases(
      {
          {"=SWITCH(H4,\"\",\"empty\",\"other\")", "empty"},
          {"=SWITCH(H4,0,\"zero\",\"other\")", "other"},
          {"=SWITCH(H4,FALSE,\"false\",\"other\")", "other"},
          {"=SWITCH(H4,H3,\"same\",\"other\")", "same"},
          {"=SWITCH(H4,I9,\"same\",\"other\")", "same"},
          {"=SWITCH(H4,1,\"one\")", "#N/A"},
          {"=SWITCH(0,H4,\"zero\",\"other\")", "zero"},
          {"=SWITCH(\"\",H4,\"empty\",\"other\")", "empty"},
          {"=SWITCH(FALSE,H4,\"false\",\"other\")", "false"},
          {"=SWITCH(1,H4,\"one\",\"other\")", "other"},
          {"=SWITCH(\"a\",H4,\"a\",\"other\")", "other"},
      },
      empties_and_fives);
}

}  // namespace
}  // namespace formula
