// Statistical functions, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/statistical_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// Runs formula and expected-text pairs through run_cases in two tests, one for everyday aggregates
// and one for moments, regression, ranks and frequencies. Expected values are displayed text, so
// STDEVP gives 1.4142135623731: at 15 significant digits the root of 2 ends in a zero, which is
// dropped. Error cases pin the edges: AVERAGE over a range without numbers is #DIV/0! while MIN
// over it is 0, and SMALL asking for the 6th of five cells is #NUM!.
TEST(StatisticalFunctions, ComputeAsExcelDoes) {
  run_cases({
      {"=AVERAGE(A1:A5)", "3"},
      {"=AVERAGE(B1:B5)", "#DIV/0!"},
      {"=AVERAGEA(A1:A2,C1:C2)", "1"},
      {"=AVERAGEIF(B1:B5,\"apple\",D1:D5)", "30"},
      {"=AVERAGEIFS(D1:D5,A1:A5,\"<=2\")", "15"},
      {"=COUNT(A1:E5)", "13"},
      {"=COUNT(\"1\",\"x\",TRUE)", "2"},
      {"=COUNTA(C1:C5)", "4"},
      {"=COUNTBLANK(C1:C5)", "1"},
      {"=COUNTIF(B1:B5,\"apple\")", "2"},
      {"=COUNTIF(B1:B5,\"<c\")", "3"},
      {"=COUNTIF(C1:C5,\"\")", "1"},
      {"=COUNTIF(A1:A5,3)", "1"},
      {"=COUNTIFS(A1:A5,\">1\",D1:D5,\"<50\")", "3"},
      {"=MAX(A1:A5,D1)", "10"},
      {"=MIN(B1:B5)", "0"},
      {"=MAXIFS(D1:D5,B1:B5,\"apple\")", "50"},
      {"=MINIFS(D1:D5,A1:A5,\">2\")", "30"},
      {"=MEDIAN(A1:A4)", "2.5"},
      {"=MODE(1,2,2,3)", "2"},
      {"=MODE(1,2,3)", "#N/A"},
      {"=LARGE(D1:D5,2)", "40"},
      {"=SMALL(D1:D5,6)", "#NUM!"},
      {"=RANK(20,D1:D5)", "4"},
      {"=RANK(20,D1:D5,1)", "2"},
      {"=STDEV(A1:A5)", "1.58113883008419"},
      {"=STDEVP(A1:A5)", "1.4142135623731"},
      {"=VAR.S(A1:A5)", "2.5"},
      {"=PERCENTILE(A1:A5,0.3)", "2.2"},
      {"=QUARTILE(D1:D5,1)", "20"},
  });
}

// ROUND keeps long results independent of their last floating-point digits. The EXC forms place
// ranks over n + 1: PERCENTILE.EXC of nine values at 0.25 takes position 0.25 * 10 = 2.5, midway
// between 2 and 3, while 0.1 of three values gives position 0.4, before the first, hence #NUM!.
// FREQUENCY returns one count more than its bins, here 1, 2, 4 and 2; with bins {89,70,79} the 4
// comes first, so counts follow the bins' given order. MODE.MULT finds 2 and 3 three times each,
// summing to 5.
TEST(StatisticalFunctions, MomentsRanksRegressionAndFrequencies) {
  run_cases({
      {"=DEVSQ(A1:A5)", "10"},
      {"=AVEDEV(A1:A5)", "1.2"},
      {"=ROUND(SKEW(3,4,5,2,3,4,5,6,4,7),6)", "0.359543"},
      {"=ROUND(KURT(3,4,5,2,3,4,5,6,4,7),9)", "-0.151799637"},
      {"=ROUND(HARMEAN(4,5,8,7,11,4,3),9)", "5.028375962"},
      {"=ROUND(TRIMMEAN({4,5,6,7,2,3,4,5,1,2,3},0.2),9)", "3.777777778"},
      {"=ROUND(SLOPE({2,3,9,1,8,7,5},{6,5,11,7,5,4,4}),6)", "0.305556"},
      {"=ROUND(INTERCEPT({2,3,9,1,8},{6,5,11,7,5}),7)", "0.0483871"},
      {"=ROUND(INTERCEPT({2,3,9,1,8,7,5},{6,5,11,7,5,4,4}),7)", "3.1666667"},
      {"=ROUND(STEYX({2,3,9,1,8,7,5},{6,5,11,7,5,4,4}),6)", "3.305719"},
      {"=ROUND(RSQ({2,3,9,1,8,7,5},{6,5,11,7,5,4,4}),5)", "0.05795"},
      {"=ROUND(PEARSON({9,7,5,3,1},{10,6,1,5,3}),6)", "0.699379"},
      {"=CORREL(A1:A5,D1:D5)", "1"},
      {"=CORREL(A1:A5,D1:D4)", "#N/A"},
      {"=ROUND(FORECAST(30,{6,7,9,15,21},{20,28,31,38,40}),6)", "10.607253"},
      {"=COVARIANCE.P({3,2,4,5,6},{9,7,12,15,17})", "5.2"},
      {"=ROUND(COVARIANCE.S({2,4,8},{5,11,12}),9)", "9.666666667"},
      {"=PERCENTRANK({13,12,11,8,4,3,2,1,1,1},2)", "0.333"},
      {"=PERCENTRANK.EXC({1,2,3,6,6,6,7,8,9},7)", "0.7"},
      {"=PERCENTRANK({1,2,3},5)", "#N/A"},
      {"=PERCENTILE.EXC({1,2,3,6,6,6,7,8,9},0.25)", "2.5"},
      {"=PERCENTILE.EXC({1,2,3},0.1)", "#NUM!"},
      {"=QUARTILE.EXC({6,7,15,36,39,40,41,42,43,47,49},1)", "15"},
      {"=SUM(FREQUENCY({79,85,78,85,50,81,95,88,97},{70,79,89}))", "9"},
      {"=ROWS(FREQUENCY({79,85,78,85,50,81,95,88,97},{70,79,89}))", "4"},
      {"=INDEX(FREQUENCY({79,85,78,85,50,81,95,88,97},{70,79,89}),3)", "4"},
      {"=INDEX(FREQUENCY({79,85,78,85,50,81,95,88,97},{89,70,79}),1)", "4"},
      {"=SUM(MODE.MULT({1,2,3,4,3,2,1,2,3}))", "5"},
  });
}

}  // namespace
}  // namespace formula
