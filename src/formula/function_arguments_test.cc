// How functions read their arguments, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/function_arguments.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// H4 stands for an argument that is given but empty, and it must act as 0 instead of the default.
// LEFT("abc",H4) therefore takes no characters where LEFT("abc") takes one, and ERF(1,H4) runs
// from 1 down to 0, which turns the sign negative.
TEST(OptionalArguments, AnEmptyCellIsZeroNotLeftOut) {
  run_cases(
      {
          {"=LEFT(\"abc\",H4)", ""},
          {"=RIGHT(\"abc\",H4)", ""},
          {"=LEFT(\"abc\")", "a"},
          {"=FIND(\"b\",\"abc\",H4)", "#VALUE!"},
          {"=TRUNC(1.9,H4)", "1"},
          {"=MATCH(2,A1:A5,H4)", "2"},
          {"=VLOOKUP(2.5,A1:D5,4,H4)", "#N/A"},
          {"=SUMPRODUCT(LEN(LEFT(B1:B2,F3:F4)))", "5"},
          {"=ROMAN(499,H4)", "CDXCIX"},
          {"=ADDRESS(2,3,1,TRUE,H4)", "$C$2"},
          {"=ADDRESS(2,3,4,FALSE,\"\")", "R[2]C[3]"},
          {"=ROUND(ERF(1,H4),6)", "-0.842701"},
          {"=LOG(100,H4)", "#NUM!"},
          {"=FIXED(1234.567,H4)", "1,235"},
      },
      empties_and_fives);
}

}  // namespace
}  // namespace formula
