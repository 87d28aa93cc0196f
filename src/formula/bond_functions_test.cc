// Bond and security functions, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/bond_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

TEST(BondFunctions, AgreeWithPublishedExamples) {
  run_cases({
      {"=COUPDAYBS(DATE(2011,1,25),DATE(2011,11,15),2,1)", "71"},
      {"=COUPDAYS(DATE(2011,1,25),DATE(2011,11,15),2,1)", "181"},
      {"=COUPDAYSNC(DATE(2011,1,25),DATE(2011,11,15),2,1)", "110"},
      {"=COUPNCD(DATE(2011,1,25),DATE(2011,11,15),2,1)", "40678"},
      {"=COUPPCD(DATE(2011,1,25),DATE(2011,11,15),2,1)", "40497"},
      {"=COUPNUM(DATE(2007,1,25),DATE(2008,11,15),2,1)", "4"},
      {"=COUPPCD(DATE(2011,3,31),DATE(2011,11,30),4)", "40602"},  // month ends stay month ends: 28 Feb
      {"=COUPNCD(DATE(2011,1,25),DATE(2011,11,15),3)", "#NUM!"},
      {"=COUPNCD(DATE(2011,11,15),DATE(2011,11,15),2)", "#NUM!"},
      {"=COUPDAYS(DATE(2011,1,25),DATE(2011,11,15),2,5)", "#NUM!"},
      {"=ROUND(PRICE(DATE(2008,2,15),DATE(2017,11,15),0.0575,0.065,100,2,0),8)", "94.63436162"},
      {"=ROUND(YIELD(DATE(2008,2,15),DATE(2016,11,15),0.0575,95.04287,100,2,0),6)", "0.065"},
      {"=PRICE(DATE(2008,2,15),DATE(2017,11,15),-0.01,0.065,100,2)", "#NUM!"},
      {"=ROUND(DURATION(DATE(2018,7,1),DATE(2048,1,1),0.08,0.09,2,1),7)", "10.9191453"},
      {"=ROUND(MDURATION(DATE(2008,1,1),DATE(2016,1,1),0.08,0.09,2,1),5)", "5.73567"},
      {"=ROUND(ACCRINT(DATE(2008,3,1),DATE(2008,8,31),DATE(2008,5,1),0.1,1000,2,0),6)", "16.666667"},
      {"=ROUND(ACCRINT(DATE(2008,3,5),DATE(2008,8,31),DATE(2008,5,1),0.1,1000,2,0,FALSE),7)", "15.5555556"},
      {"=ROUND(ACCRINTM(DATE(2008,4,1),DATE(2008,6,15),0.1,1000,3),8)", "20.54794521"},
      {"=ROUND(INTRATE(DATE(2008,2,15),DATE(2008,5,15),1000000,1014420,2),5)", "0.05768"},
      {"=ROUND(RECEIVED(DATE(2008,2,15),DATE(2008,5,15),1000000,0.0575,2),2)", "1014584.65"},
      {"=ROUND(PRICEDISC(DATE(2008,2,16),DATE(2008,3,1),0.0525,100,2),8)", "99.79583333"},
      {"=ROUND(YIELDDISC(DATE(2008,2,16),DATE(2008,3,1),99.795,100,2),6)", "0.052823"},
      {"=ROUND(PRICEMAT(DATE(2008,2,15),DATE(2008,4,13),DATE(2007,11,11),0.061,0.061,0),8)", "99.98449888"},
      {"=ROUND(YIELDMAT(DATE(2008,3,15),DATE(2008,11,3),DATE(2007,11,8),0.0625,100.0123,0),6)", "0.060954"},
      {"=ROUND(TBILLEQ(DATE(2008,3,31),DATE(2008,6,1),0.0914),6)", "0.094151"},
      {"=TBILLPRICE(DATE(2008,3,31),DATE(2008,6,1),0.09)", "98.45"},
      {"=ROUND(TBILLYIELD(DATE(2008,3,31),DATE(2008,6,1),98.45),6)", "0.091417"},
      {"=TBILLPRICE(DATE(2008,3,31),DATE(2009,6,1),0.09)", "#NUM!"},  // more than a year
      // 30/360 counts from the end of February, and actual/actual simple interest across years, are
      // not certain: not worked out rather than guessed.
      {"=COUPDAYBS(DATE(2024,3,31),DATE(2025,2,28),1)", "#N/IMPL"},
      {"=COUPDAYBS(DATE(2024,3,31),DATE(2025,2,28),1,1)", "31"},
      {"=DISC(DATE(2024,2,29),DATE(2024,3,31),97.5,100,0)", "#N/IMPL"},
      {"=DISC(DATE(2023,2,1),DATE(2024,3,1),97.5,100,1)", "#N/IMPL"},
      {"=ROUND(DISC(DATE(2024,2,1),DATE(2024,3,1),97.5,100,1),6)", "0.315517"},
      {"=ROUND(RECEIVED(DATE(2024,1,1),DATE(2024,9,30),97.5,2,3),2)", "-196.62"},  // a discount beyond the whole
  });
}

TEST(BondFunctions, OddFirstAndLastPeriods) {
  run_cases(
      {
          // Published examples (the last-period ones also LibreOffice's values).
          {"=ROUND(ODDFPRICE(H1,H2,H3,H4,7.85%,6.25%,100,2,1),6)", "113.597717"},
          {"=ROUND(ODDFYIELD(H1,H2,H3,H4,5.75%,84.5,100,2,0),9)", "0.077245542"},
          {"=ROUND(ODDLPRICE(DATE(2008,2,7),DATE(2008,6,15),DATE(2007,10,15),3.75%,4.05%,100,2,0),8)", "99.87828601"},
          {"=ROUND(ODDLYIELD(DATE(2008,4,20),DATE(2008,6,15),DATE(2007,12,24),3.75%,99.875,100,2,0),9)", "0.045192236"},
          // A long first period (issued a period and a half before its first coupon) and its yield back;
          // a last period spanning two quasi-coupon periods (LibreOffice's value).
          {"=ROUND(ODDFPRICE(H1,H2,H5,H4,7.85%,6.25%,100,2,1),9)", "113.536961511"},
          {"=ROUND(ODDFYIELD(H1,H2,H5,H4,7.85%,ODDFPRICE(H1,H2,H5,H4,7.85%,6.25%,100,2,1),100,2,1),12)", "0.0625"},
          {"=ROUND(ODDLPRICE(DATE(2008,2,7),DATE(2008,9,15),DATE(2007,10,15),3.75%,4.05%,100,2,0),8)", "99.79475448"},
          {"=ODDFPRICE(H1,H2,DATE(2008,12,15),H4,7.85%,6.25%,100,2,1)", "#NUM!"},  // issued after settlement
          {"=ODDFPRICE(H1,DATE(2021,4,1),H3,H4,7.85%,6.25%,100,2,1)", "#N/IMPL"},  // maturity off the schedule
          {"=ODDLPRICE(DATE(2008,2,7),DATE(2008,6,15),DATE(2008,2,7),3.75%,4.05%,100,2,0)", "#NUM!"},
          {"=ODDLPRICE(DATE(2008,2,7),DATE(2008,6,15),DATE(2007,10,15),3.75%,4.05%,100,3,0)", "#NUM!"},
      },
      {{"H1", "=DATE(2008,11,11)"},
       {"H2", "=DATE(2021,3,1)"},
       {"H3", "=DATE(2008,10,15)"},
       {"H4", "=DATE(2009,3,1)"},
       {"H5", "=DATE(2008,5,15)"}});
}

}  // namespace
}  // namespace formula
