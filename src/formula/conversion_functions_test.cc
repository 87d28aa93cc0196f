// Number base, Roman numeral and matrix functions, each formula worked out over the sheet of
// tests/support/formula_cases.h.
#include "formula/conversion_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// Runs formulas through run_cases and compares their results as text, for base conversion, Roman
// numerals and matrices. The conversion cases sit at the edges: 512 is one past the largest
// ten-digit binary number, -100 shows its two's complement, and 102 holds a digit that binary
// lacks. The matrix cases include shapes that do not fit and a singular matrix, where 1 * 4 - 2 *
// 2 = 0 leaves no inverse. Array results are reduced with SUM or INDEX so that a single value can
// be compared.
TEST(ConversionAndMatrixFunctions, ComputeAsPublished) {
  run_cases({
      {"=DEC2BIN(9,4)", "1001"},
      {"=DEC2BIN(-100)", "1110011100"},
      {"=DEC2BIN(512)", "#NUM!"},
      {"=DEC2HEX(100,4)", "0064"},
      {"=DEC2HEX(-54)", "FFFFFFFFCA"},
      {"=DEC2OCT(58,3)", "072"},
      {"=DEC2OCT(58,1)", "#NUM!"},
      {"=BIN2DEC(1100100)", "100"},
      {"=BIN2DEC(\"1111111111\")", "-1"},
      {"=BIN2DEC(102)", "#NUM!"},
      {"=HEX2DEC(\"FFFFFFFF5B\")", "-165"},
      {"=HEX2DEC(\"a5\")", "165"},
      {"=OCT2DEC(54)", "44"},
      {"=BIN2HEX(11111011,4)", "00FB"},
      {"=HEX2BIN(\"F\",8)", "00001111"},
      {"=BASE(7,2)", "111"},
      {"=BASE(100,16,4)", "0064"},
      {"=DECIMAL(\"FF\",16)", "255"},
      {"=DECIMAL(\"zap\",36)", "45745"},
      {"=ROMAN(499)", "CDXCIX"},
      {"=ROMAN(1999)", "MCMXCIX"},
      {"=ROMAN(499,1)", "#N/IMPL"},
      {"=ROMAN(4000)", "#VALUE!"},
      {"=ARABIC(\"MCMXCIX\")", "1999"},
      {"=ARABIC(\"-iv\")", "-4"},
      {"=MDETERM({3,6,1;1,1,0;3,10,2})", "1"},
      {"=MDETERM({1,3,8,5;1,3,6,1;1,1,1,0;7,3,10,2})", "88"},
      {"=MDETERM({1,2;3,4;5,6})", "#VALUE!"},
      {"=SUM(MMULT({1,3;7,2},{2,0;0,2}))", "26"},
      {"=INDEX(MMULT({1,3;7,2},{2,0;0,2}),2,1)", "14"},
      {"=MMULT({1,2},{1,2})", "#VALUE!"},
      {"=INDEX(MINVERSE({4,-1;2,0}),1,2)", "0.5"},
      {"=INDEX(MINVERSE({4,-1;2,0}),2,2)", "2"},
      {"=MINVERSE({1,2;2,4})", "#NUM!"},
  });
}

}  // namespace
}  // namespace formula
