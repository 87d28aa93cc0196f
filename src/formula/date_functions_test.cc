// Date and time functions, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/date_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// Month 14 of 2024 carries into February 2025, and year 24 is read as 1924. Serial 60 is the
// phantom 29 February 1900, so 1 March is 61, and WEEKDAY(60) is 4 because serial 1 counts as a
// Sunday.
TEST(DateFunctions, ComputeAsExcelDoes) {
  // E1 holds Monday 15 January 2024, which is 2, 1 or 0 by weekday type. DATEDIF finds 50 calendar
  // months less an unfinished one, so 49. TODAY and NOW depend on the clock and can be compared
  // only with each other or with a date long past.
  run_cases({
      {"=DATE(2024,1,31)", "45322"},
      {"=DATE(2024,14,1)", "45689"},
      {"=DATE(1900,2,29)", "60"},
      {"=DATE(1900,3,1)", "61"},
      {"=DATE(24,1,1)", "8767"},
      {"=DATE(10000,1,1)", "#NUM!"},
      {"=TIME(12,30,0)", "0.520833333333333"},
      {"=YEAR(E1)&\"-\"&MONTH(E1)&\"-\"&DAY(E1)", "2024-1-15"},
      {"=YEAR(\"2024-03-01\")", "2024"},
      {"=YEAR(-1)", "#NUM!"},
      {"=HOUR(E2)&\":\"&MINUTE(E2)&\":\"&SECOND(E2)", "13:45:0"},
      {"=WEEKDAY(E1)", "2"},
      {"=WEEKDAY(E1,2)", "1"},
      {"=WEEKDAY(E1,3)", "0"},
      {"=WEEKDAY(60)", "4"},
      {"=EDATE(DATE(2024,1,31),1)=DATE(2024,2,29)", "TRUE"},
      {"=EOMONTH(DATE(2024,1,15),-1)=DATE(2023,12,31)", "TRUE"},
      {"=DATEDIF(DATE(2020,1,15),DATE(2024,3,10),\"y\")", "4"},
      {"=DATEDIF(DATE(2020,1,15),DATE(2024,3,10),\"m\")", "49"},
      {"=DATEDIF(DATE(2020,1,15),DATE(2024,3,10),\"md\")", "24"},
      {"=DATEDIF(DATE(2024,1,1),DATE(2023,1,1),\"d\")", "#NUM!"},
      {"=NETWORKDAYS(DATE(2024,1,1),DATE(2024,1,31))", "23"},
      {"=NETWORKDAYS(DATE(2024,1,1),DATE(2024,1,31),DATE(2024,1,15))", "22"},
      {"=WORKDAY(DATE(2024,1,5),1)=DATE(2024,1,8)", "TRUE"},
      {"=WORKDAY(DATE(2024,1,8),-1)=DATE(2024,1,5)", "TRUE"},
      {"=DAYS(DATE(2024,3,1),DATE(2024,2,1))", "29"},
      {"=ISOWEEKNUM(DATE(2021,1,3))", "53"},
      {"=DATEVALUE(\"2024-01-15\")=E1", "TRUE"},
      {"=TODAY()<=NOW()", "TRUE"},
      {"=TODAY()>DATE(2020,1,1)", "TRUE"},
  });
}

// A month without a day means its first, so "January 2024" is 45292. DATEVALUE ignores a time
// beside the date and TIMEVALUE ignores the date, but each gives #VALUE! when its own part is
// absent.
TEST(DateFunctions, DatesAndTimesWrittenOutAsText) {
  // The time 18:00:30 is multiplied by 86400 to compare whole seconds: 64800 + 30 = 64830. Both
  // "12 AM" and "0 AM" are midnight, while "13 PM" is refused. 31 December 1899 lies before the
  // first serial, and 2023 has no 29 February.
  run_cases({
      {"=DATEVALUE(\"Jan 15, 2024\")", "45306"},
      {"=DATEVALUE(\"January 2024\")", "45292"},
      {"=DATEVALUE(\"Monday, January 15, 2024\")", "45306"},
      {"=DATEVALUE(\"Mon Jan 15 2024\")", "45306"},
      {"=DATEVALUE(\"Jan. 15, 2024\")", "45306"},
      {"=DATEVALUE(\"Jan  15, 2024\")", "45306"},
      {"=DATEVALUE(\"Jan 15, 2024 6:30 PM\")", "45306"},
      {"=DATEVALUE(\"2024-01-15T18:00\")", "45306"},
      {"=TIMEVALUE(\"6 AM\")", "0.25"},
      {"=TIMEVALUE(\"6pm\")", "0.75"},
      {"=TIMEVALUE(\"12 AM\")", "0"},
      {"=TIMEVALUE(\"0 AM\")", "0"},
      {"=TIMEVALUE(\"2024-01-15T18:00:30\")*86400", "64830"},
      {"=VALUE(\"Monday, January 15, 2024 6:00 PM\")", "45306.75"},
      {"=\"Jan. 15, 2024\"+1", "45307"},
      {"=DATEVALUE(\"6 AM\")", "#VALUE!"},
      {"=DATEVALUE(\"18:00\")", "#VALUE!"},
      {"=DATEVALUE(\"45306\")", "#VALUE!"},
      {"=TIMEVALUE(\"Jan 15, 2024\")", "#VALUE!"},
      {"=TIMEVALUE(\"13 PM\")", "#VALUE!"},
      {"=DATEVALUE(\"Feb 29, 2023\")", "#VALUE!"},
      {"=DATEVALUE(\"Dec 31, 1899\")", "#VALUE!"},
      {"=VALUE(\"Dec 31, 1899\")", "#VALUE!"},
      {"=VALUE(\"Jan 15th, 2024\")", "#VALUE!"},
      {"=VALUE(\"Someday, Jan 15, 2024\")", "#VALUE!"},
  });
}

// Expected values below are published examples of these functions or worked out by hand; results
// with long fractions are rounded in the formula so that only the digits that matter are compared.
TEST(DateFunctions, WeeksYearFractionsAndWorkingDays) {
  // 1 January to 1 July 2024 is 182 days: 182 / 366 for basis 1, 182 / 360 for basis 2 and 182 /
  // 365 for basis 3. From 2022 the span is 912 days over an average year of 365.33. January 2024
  // has four Sundays, so code 11 leaves 27 days. WORKDAY over 100 days reaches the whole-week
  // jump, and the two holidays move its result from 45432 to 45434.
  run_cases({
      {"=WEEKNUM(DATE(2024,1,1))", "1"},
      {"=WEEKNUM(DATE(2024,12,31))", "53"},
      {"=WEEKNUM(DATE(2024,1,7))", "2"},
      {"=WEEKNUM(DATE(2024,1,7),2)", "1"},
      {"=WEEKNUM(DATE(2021,1,3),21)", "53"},
      {"=WEEKNUM(DATE(2024,1,7),5)", "#NUM!"},
      {"=DAYS360(DATE(2024,1,30),DATE(2024,2,29))", "29"},
      {"=DAYS360(DATE(2024,1,31),DATE(2024,3,31))", "60"},
      {"=DAYS360(DATE(2024,2,29),DATE(2024,3,31))", "30"},
      {"=DAYS360(DATE(2024,1,31),DATE(2024,3,31),TRUE)", "60"},
      {"=YEARFRAC(DATE(2024,1,1),DATE(2024,7,1))", "0.5"},
      {"=YEARFRAC(DATE(2024,1,1),DATE(2024,7,1),1)", "0.497267759562842"},
      {"=YEARFRAC(DATE(2023,1,1),DATE(2024,1,1),1)", "1"},
      {"=YEARFRAC(DATE(2022,1,1),DATE(2024,7,1),1)", "2.4963503649635"},
      {"=YEARFRAC(DATE(2024,7,1),DATE(2024,1,1),2)", "0.505555555555556"},
      {"=YEARFRAC(DATE(2024,1,1),DATE(2024,7,1),3)", "0.498630136986301"},
      {"=YEARFRAC(DATE(2024,1,1),DATE(2024,7,1),5)", "#NUM!"},
      {"=NETWORKDAYS(DATE(2024,1,1),DATE(2024,1,31))", "23"},
      {"=NETWORKDAYS(DATE(2024,1,31),DATE(2024,1,1))", "-23"},
      {"=NETWORKDAYS(DATE(2024,1,1),DATE(2024,1,31),DATE(2024,1,1))", "22"},
      {"=NETWORKDAYS.INTL(DATE(2024,1,1),DATE(2024,1,31),11)", "27"},
      {"=NETWORKDAYS.INTL(DATE(2024,1,1),DATE(2024,1,31),\"0000110\")", "23"},
      {"=NETWORKDAYS.INTL(DATE(2024,1,1),DATE(2024,1,31),\"1111111\")", "#VALUE!"},
      {"=NETWORKDAYS(1,2958465)>2000000", "TRUE"},
      {"=WORKDAY(DATE(2024,1,1),10)", "45306"},
      {"=WORKDAY(DATE(2024,1,1),100)", "45432"},
      {"=WORKDAY(DATE(2024,1,1),100,{45306,45307})", "45434"},
      {"=WORKDAY(DATE(2024,1,1),-1)", "45289"},
      {"=WORKDAY.INTL(DATE(2024,1,1),1,7)", "45293"},
      {"=WORKDAY(DATE(2024,1,1),1E+9)", "#NUM!"},
  });
}

}  // namespace
}  // namespace formula
