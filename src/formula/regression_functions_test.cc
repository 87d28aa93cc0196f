// Regression functions, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/regression_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// y = {2,4,5,4,5} over x = 1..5: slope 0.6, intercept 2.2, residual sum of squares 2.4 on 3 degrees of
// freedom, worked out by hand. L1:L5 = 1 + 2 J + 3 K exactly.
TEST(RegressionFunctions, FitByLeastSquares) {
  run_cases(
      {
          {"=INDEX(LINEST(H1:H5,A1:A5),1)", "0.6"},
          {"=INDEX(LINEST(H1:H5,A1:A5),2)", "2.2"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),2,1)", "0.282842712474619"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),2,2)", "0.938083151964686"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),3,1)", "0.6"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),3,2)", "0.894427190999916"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),4,1)", "4.5"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),4,2)", "3"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),5,1)", "3.6"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),5,2)", "2.4"},
          {"=INDEX(LINEST(L1:L5,J1:K5,TRUE,TRUE),3,3)", "#N/A"},
          {"=INDEX(LINEST(H1:H5,A1:A5,FALSE),1)", "1.2"},
          {"=INDEX(LINEST(H1:H5,A1:A5,FALSE),2)", "0"},
          {"=ROUND(INDEX(LINEST(L1:L5,J1:K5),1,1),9)", "3"},  // the last variable comes first
          {"=ROUND(INDEX(LINEST(L1:L5,J1:K5),1,2),9)", "2"},
          {"=ROUND(INDEX(LINEST(L1:L5,J1:K5),1,3),9)", "1"},
          {"=TREND(H1:H5,A1:A5,6)", "5.8"},
          {"=TREND(H1:H5,A1:A5,6,FALSE)", "7.2"},
          {"=SUM(TREND(H1:H5,A1:A5))", "20"},
          {"=ROUND(TREND(L1:L5,J1:K5,{10,10}),9)", "51"},
          {"=ROUND(GROWTH(M1:M5,A1:A5,6),9)", "64"},
          {"=ROUND(INDEX(LOGEST(M1:M5,A1:A5),1),9)", "2"},
          {"=ROUND(INDEX(LOGEST(M1:M5,A1:A5),2),9)", "1"},
          {"=LINEST(D1:D4,A1:A5)", "#REF!"},
          {"=LINEST(B1:B5)", "#VALUE!"},
          {"=TREND(H1:H5,{1,2,3,4,5})", "#REF!"},  // a column of y against a row of x
          {"=GROWTH({1;0;2},{1;2;3},1)", "#NUM!"},
          {"=LINEST(D1:D3,{1;1;1})", "#N/IMPL"},  // constant x: the fit is not unique
      },
      {{"H1", "2"}, {"H2", "4"}, {"H3", "5"},  {"H4", "4"}, {"H5", "5"},  {"J1", "1"},  {"J2", "2"},
       {"J3", "3"}, {"J4", "4"}, {"J5", "5"},  {"K1", "0"}, {"K2", "1"},  {"K3", "0"},  {"K4", "2"},
       {"K5", "1"}, {"L1", "3"}, {"L2", "8"},  {"L3", "7"}, {"L4", "15"}, {"L5", "14"}, {"M1", "2"},
       {"M2", "4"}, {"M3", "8"}, {"M4", "16"}, {"M5", "32"}});
}

}  // namespace
}  // namespace formula
