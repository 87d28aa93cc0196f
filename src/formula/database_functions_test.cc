// Database functions, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/database_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// N1:O2 wants Apple and a height above 15 in one row, which leaves the Apple of height 18 and its
// profit of 105. N4:N6 has Pear and Cherry in rows of their own, so either one matches: 96 + 105 =
// 201.
TEST(DatabaseFunctions, CriteriaRowsAreAlternativesAndColumnsMustAllHold) {
  // DGET needs exactly one matching row, so two give #NUM!. The two profits lie 4.5 from their
  // mean of 100.5, a sample variance of 40.5. "Ap" matches as a prefix, taking both Apples: 105 +
  // 75 = 180.
  run_cases(
      {
          {"=DSUM(J1:L5,\"Profit\",N1:O2)", "105"},
          {"=DSUM(J1:L5,3,N4:N6)", "201"},
          {"=DCOUNT(J1:L5,\"Height\",N4:N6)", "2"},
          {"=DCOUNTA(J1:L5,,N4:N6)", "2"},
          {"=DAVERAGE(J1:L5,\"profit\",N4:N6)", "100.5"},
          {"=DMAX(J1:L5,\"Profit\",N4:N6)", "105"},
          {"=DMIN(J1:L5,\"Profit\",N4:N6)", "96"},
          {"=DPRODUCT(J1:L5,\"Height\",N4:N6)", "156"},
          {"=DGET(J1:L5,\"Height\",N4:N5)", "12"},
          {"=DGET(J1:L5,\"Height\",N4:N6)", "#NUM!"},
          {"=ROUND(DSTDEV(J1:L5,\"Profit\",N4:N6),8)", "6.36396103"},
          {"=DVAR(J1:L5,\"Profit\",N4:N6)", "40.5"},
          {"=DSUM(J1:L5,\"Profit\",P1:P2)", "180"},
          {"=DSUM(J1:L5,\"Age\",N4:N6)", "#VALUE!"},
          {"=DSUM(J1:L5,\"Profit\",R1:R2)", "#N/IMPL"},
      },
      {{"J1", "Tree"},  {"K1", "Height"}, {"L1", "Profit"}, {"J2", "Apple"},  {"K2", "18"},     {"L2", "105"},
       {"J3", "Pear"},  {"K3", "12"},     {"L3", "96"},     {"J4", "Cherry"}, {"K4", "13"},     {"L4", "105"},
       {"J5", "Apple"}, {"K5", "14"},     {"L5", "75"},     {"N1", "Tree"},   {"O1", "Height"}, {"N2", "Apple"},
       {"O2", ">15"},   {"N4", "Tree"},   {"N5", "Pear"},   {"N6", "Cherry"}, {"P1", "Tree"},   {"P2", "Ap"},
       {"R1", "Big"},   {"R2", "x"}});
}

}  // namespace
}  // namespace formula
