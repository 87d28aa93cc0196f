// Spreadsheet date serials: day numbers since the epoch of the 1900 system (with its phantom
// 29 February 1900, serial 60) or of the 1904 system, and the fraction of a day as the time.
#pragma once

#include <optional>

namespace formula {

struct CivilDate {
  int year = 1900, month = 1, day = 1;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(int year, int month, int day);
CivilDate civil_from_days(long long days);

// DATE(year, month, day) as Excel computes it: years below 1900 count from 1900, months and days
// overflow into the next unit. None when the result falls outside 1900-01-00 .. 9999-12-31.
std::optional<double> serial_from_parts(double year, double month, double day, bool date1904);

// The calendar date of the whole part of a serial; serial 0 is 1900-01-00 and serial 60 the
// 29 February 1900 that the 1900 system keeps for compatibility. None for negative or too large serials.
std::optional<CivilDate> date_from_serial(double serial, bool date1904);

// Weekday of a serial, 0 = Sunday.
int weekday_of_serial(double serial, bool date1904);

// February 1900 has the 29th day that the 1900 date system keeps for compatibility.
int days_in_month(int year, int month, bool date1904);
bool last_of_february(const CivilDate& d, bool date1904);

// 30/360 day counts: the American rule (with the end of February as the 30th when `february`) or the
// European one.
double days_360(CivilDate a, CivilDate b, bool european, bool february, bool date1904);

// YEARFRAC: the part of a year between two serials (in either order) by the day-count basis 0..4
// (30/360 American, actual/actual, actual/360, actual/365, 30/360 European); none for a serial out of range.
std::optional<double> year_fraction(double start, double end, int basis, bool date1904);

inline constexpr double max_serial_1900 = 2958465.0;  // 9999-12-31

}  // namespace formula
