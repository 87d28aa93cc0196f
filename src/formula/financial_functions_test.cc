// Financial functions, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/financial_functions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// Newton's method walks about (1 + r) / n per step from a far guess, so it needs room to arrive.
TEST(FinancialFunctions, RateSolversSettleFromFarGuesses) {
  // Several answers can be had by hand: 60 payments of 1000 repay exactly 60000, so the rate is 0
  // however far off the guess. With 1199.99 lent and 1200 repaid the rate is about 1.28E-6, so it
  // is scaled by 1E+6 before rounding to keep its digits. A guess of -1 makes 1 + r zero and must
  // give #NUM!.
  run_cases({
      {"=ROUND(RATE(60,-1000,60000,0,0,10),9)", "0"},
      {"=ROUND(RATE(60,-1000,60000,0,0,5),9)", "0"},
      {"=ROUND(RATE(48,-200,9600,0,1,10),9)", "0"},
      {"=ROUND(RATE(12,-100,1199.99,0,0,10)*1E+6,6)", "1.282059"},
      {"=ROUND(IRR({-100,30,40,50},10),9)", "0.088963395"},
      {"=ROUND(IRR({-1000,500,500},1),9)", "0"},
      {"=ROUND(XIRR({-1000,1000},{45000,45365},10),9)", "0"},
      {"=RATE(12,-100,1200,0,0,-1)", "#NUM!"},
      {"=RATE(12,-100,1200,0,0,-0.5)", "#NUM!"},
  });
}

// DB rounds its yearly rate to three places: 1 - 0.1^(1/6) becomes 0.319, and 7 months of the
// first year give 1000000 * 0.319 * 7 / 12 = 186083.33. The 5 months left over make a seventh
// period for a life of 6. DDB stops at the salvage value: after nine periods 2400 * 0.8^9 =
// 322.1225 is left, so the tenth takes only 22.1225.
TEST(FinancialFunctions, DepreciationRatesAndDatedCashFlows) {
  run_cases({
      {"=SLN(30000,7500,10)", "2250"},
      {"=SYD(30000,7500,10,1)", "4090.90909090909"},
      {"=ROUND(DB(1000000,100000,6,1,7),2)", "186083.33"},
      {"=ROUND(DB(1000000,100000,6,2,7),2)", "259639.42"},
      {"=ROUND(DB(1000000,100000,6,7,7),2)", "15845.1"},
      {"=DB(1000000,100000,6,1E+15,7)", "#NUM!"},
      {"=ROUND(DDB(2400,300,3650,1),2)", "1.32"},
      {"=DDB(2400,300,10,1)", "480"},
      {"=ROUND(DDB(2400,300,10,10),4)", "22.1225"},
      {"=VDB(2400,300,10,0,1)", "480"},
      {"=ROUND(VDB(2400,300,120,6,18),2)", "396.31"},
      {"=VDB(2400,300,10,0,0.875)", "#N/IMPL"},
      {"=ROUND(MIRR({-120000,39000,30000,21000,37000,46000},0.1,0.12),6)", "0.126094"},
      {"=ROUND(EFFECT(0.0525,4),6)", "0.053543"},
      {"=ROUND(NOMINAL(0.053543,4),6)", "0.0525"},
      {"=ROUND(CUMIPMT(0.09/12,360,125000,13,24,0),2)", "-11135.23"},
      {"=CUMIPMT(0.09/12,360,125000,1,1,0)", "-937.5"},
      {"=ROUND(CUMPRINC(0.09/12,360,125000,13,24,0),2)", "-934.11"},
      {"=CUMPRINC(0.09/12,360,125000,0,1,0)", "#NUM!"},
      {"=ROUND(XNPV(0.09,{-10000,2750,4250,3250,2750},{39448,39508,39751,39859,39904}),2)", "2086.65"},
      {"=ROUND(XIRR({-10000,2750,4250,3250,2750},{39448,39508,39751,39859,39904}),6)", "0.373363"},
      {"=XIRR({10,20},{39448,39508})", "#NUM!"},
  });
}

TEST(InformationAndFinancialFunctions, SheetsFormulasSchedulesAndFractions) {
  run_cases(
      {
          {"=ISFORMULA(H1)", "TRUE"},
          {"=ISFORMULA(A1)", "FALSE"},
          {"=ISFORMULA(Z99)", "FALSE"},
          {"=ISFORMULA(1)", "#VALUE!"},
          {"=SUMPRODUCT(--ISFORMULA(H1:H3))", "2"},
          {"=SHEET()", "1"},
          {"=SHEET(A1)", "1"},
          {"=SHEET(\"sheet1\")", "1"},
          {"=SHEET(\"nope\")", "#N/A"},
          {"=SHEETS()", "1"},
          {"=SHEETS(A1:B2)", "1"},
          {"=FVSCHEDULE(1,{0.09,0.11,0.1})", "1.33089"},
          {"=FVSCHEDULE(100,H4:H6)", "110"},  // an empty cell is a rate of 0
          {"=FVSCHEDULE(1,B1:B2)", "#VALUE!"},
          {"=ROUND(PDURATION(0.025,2000,2200),9)", "3.859866163"},
          {"=PDURATION(0,1,2)", "#NUM!"},
          {"=ROUND(RRI(96,10000,11000),7)", "0.0009933"},
          {"=RRI(0,1,2)", "#NUM!"},
          {"=RRI(2,-1,4)", "#NUM!"},
          {"=ROUND(ISPMT(0.1/12,1,36,8000000),4)", "-64814.8148"},
          {"=ISPMT(0.1,1,0,100)", "#DIV/0!"},
          {"=DOLLARDE(1.02,16)", "1.125"},
          {"=DOLLARDE(1.1,32)", "1.3125"},
          {"=DOLLARDE(-1.02,16)", "-1.125"},
          {"=DOLLARFR(1.125,16)", "1.02"},
          {"=DOLLARFR(1.125,32)", "1.04"},
          {"=DOLLARDE(1.02,0.5)", "#DIV/0!"},
          {"=DOLLARDE(1.02,-1)", "#NUM!"},
          {"=PROB({0,1,2,3},{0.2,0.3,0.1,0.4},2)", "0.1"},
          {"=PROB({0,1,2,3},{0.2,0.3,0.1,0.4},1,3)", "0.8"},
          {"=PROB({0,1,2,3},{0.2,0.3,0.1,0.5},1,3)", "#NUM!"},
          {"=PROB({0,1,2},{0.2,0.3,0.1,0.4},1)", "#N/A"},
          {"=PROB({0,1},{-0.5,1.5},1)", "#NUM!"},
      },
      {{"H1", "=1+1"}, {"H2", "=A1"}, {"H4", "0.1"}, {"H6", "0"}});
}

TEST(FinancialFunctions, DepreciationByAccountingPeriods) {
  // The published example's asset, period by period; the values agree with LibreOffice's.
  const std::string asset = "2400,DATE(2008,8,19),DATE(2008,12,31),300,";
  // Both loops are needed: growing this vector may move its strings and invalidate pointers from
  // c_str(), so all 16 formulas are built before the first pointer is taken.
  std::vector<std::string> formulas;
  std::vector<Case> cases;
  const char* degressive[] = {"330", "776", "485", "303", "190", "158", "0", "0"};
  const char* linear[] = {"131.803278688525", "360", "360", "360", "360", "360", "168.196721311475", "0"};
  for (int period = 0; period < 8; ++period) {
    formulas.push_back("=AMORDEGRC(" + asset + std::to_string(period) + ",0.15,1)");
    formulas.push_back("=AMORLINC(" + asset + std::to_string(period) + ",0.15,1)");
  }
  // Each period added two formulas, degressive first, so period 3 has them at indexes 6 and 7.
  for (int period = 0; period < 8; ++period) {
    cases.push_back({formulas[2 * period].c_str(), degressive[period]});
    cases.push_back({formulas[2 * period + 1].c_str(), linear[period]});
  }
  // These are named variables rather than temporaries so that their c_str() pointers stay valid
  // until run_cases has returned.
  const std::string short_life = "=AMORDEGRC(" + asset + "1,0.4,1)", two_years = "=AMORDEGRC(" + asset + "1,0.5,1)",
                    far_period = "=AMORDEGRC(" + asset + "1E+9,0.15,1)",
                    actual_360 = "=AMORLINC(" + asset + "1,0.15,2)";
  cases.push_back({short_life.c_str(), "#NUM!"});  // a life of 2.5 years has no coefficient
  cases.push_back({two_years.c_str(), "#N/IMPL"});
  cases.push_back({far_period.c_str(), "0"});  // answers at once
  cases.push_back({actual_360.c_str(), "#N/IMPL"});
  run_cases(cases);
}

}  // namespace
}  // namespace formula
