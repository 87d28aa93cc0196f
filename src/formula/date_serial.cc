/*
 * Converts between calendar dates and spreadsheet serials and measures spans between dates by the
 * day-count rules. Both directions go through a plain count of days from 1 January 1970, from
 * which the epoch of the 1900 or 1904 system is subtracted or to which it is added. The 1900
 * system has a 29 February 1900 that never existed, at serial 60, and the conversions, weekdays
 * and month lengths here all have to agree on it.
 */
#include "formula/date_serial.h"

#include <algorithm>
#include <cmath>

namespace formula {

// Years are taken to start in March, which puts the leap day last and lets one formula give the
// days before each month. The day is not checked, so an excess one runs on into the next month.
long long days_from_civil(int year, int month, int day) {
  long long y = year - (month <= 2 ? 1 : 0);
  // Subtracting 399 makes the division round down for negative years.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long mp = (month + 9) % 12;
  const long long doy = (153 * mp + 2) / 5 + day - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  return {y, m, d};
}

namespace {
// 1899-12-30 is serial 0 for every date from 1 March 1900 on, because serial 60 is the phantom leap day.
const long long epoch_1900 = days_from_civil(1899, 12, 30);
// This epoch is 1462 days after the other, the figure used below to pass between the systems.
const long long epoch_1904 = days_from_civil(1904, 1, 1);
}  // namespace

std::optional<double> serial_from_parts(double year, double month, double day, bool date1904) {
  year = std::trunc(year);
  month = std::trunc(month);
  day = std::trunc(day);
  if (year < 0 || year >= 10000) return std::nullopt;
  // Years below 1900 count from 1900, in both systems: 24 becomes 1924.
  if (year < 1900) year += 1900;
  const double months = (year * 12 + (month - 1));
  // Floor and not truncation, so month 0 is December of the year before: 2024 * 12 - 1 = 24287
  // gives year 2023 and month 12.
  const long long y = static_cast<long long>(std::floor(months / 12));
  const int m = static_cast<int>(months - static_cast<double>(y) * 12) + 1;
  if (y < 0 || y > 9999) return std::nullopt;
  const long long first = days_from_civil(static_cast<int>(y), m, 1);
  const double days = static_cast<double>(first) + day - 1;
  double serial;
  if (date1904) {
    serial = days - static_cast<double>(epoch_1904);
  } else {
    serial = days - static_cast<double>(epoch_1900);
    // Before 1 March 1900 the count is one lower: there is no gap for the phantom day there.
    if (serial < 61) serial -= 1;
    // DATE(1900,2,29) names the phantom day itself.
    if (y == 1900 && m == 2 && day == 29) serial = 60;
  }
  // The 1904 limit is lower by the distance of the epochs, so both systems end on the same date.
  if (serial < 0 || serial > max_serial_1900 - (date1904 ? 1462 : 0)) return std::nullopt;
  return serial;
}

std::optional<CivilDate> date_from_serial(double serial, bool date1904) {
  // Written as a negation so that NaN is refused too.
  if (!(serial >= 0) || serial > max_serial_1900 + 1) return std::nullopt;
  const long long whole = static_cast<long long>(std::floor(serial));
  if (date1904) return civil_from_days(epoch_1904 + whole);
  if (whole == 0) return CivilDate{1900, 1, 0};
  if (whole == 60) return CivilDate{1900, 2, 29};
  // Undoes the step of one that serial_from_parts takes before 1 March 1900: serial 59 is 28
  // February.
  if (whole < 60) return civil_from_days(epoch_1900 + whole + 1);
  return civil_from_days(epoch_1900 + whole);
}

int weekday_of_serial(double serial, bool date1904) {
  long long whole = static_cast<long long>(std::floor(serial));
  if (date1904) whole += 1462;
  // Serial 1 (1900-01-01) is a Sunday in the 1900 system's own counting.
  long long w = (whole - 1) % 7;
  // Serial 0 leaves -1, which becomes 6, a Saturday.
  if (w < 0) w += 7;
  return static_cast<int>(w);
}

// The month must be 1 to 12, as it indexes the table. February 1900 has 29 days unless the 1904
// system is in use.
int days_in_month(int year, int month, bool date1904) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && (leap || (year == 1900 && !date1904)) ? 29 : days[month - 1];
}

bool last_of_february(const CivilDate& d, bool date1904) {
  return d.month == 2 && d.day == days_in_month(d.year, 2, date1904);
}

double days_360(CivilDate a, CivilDate b, bool european, bool february, bool date1904) {
  if (european) {
    a.day = std::min(a.day, 30);
    b.day = std::min(b.day, 30);
  } else {
    // Comes before the test for day 31, so that a start raised to 30 also pulls an end on the 31st
    // back: 29 February to 31 March is 30 days.
    if (february && last_of_february(a, date1904)) {
      if (last_of_february(b, date1904)) b.day = 30;
      a.day = 30;
    }
    if (b.day == 31 && a.day >= 30) b.day = 30;
    if (a.day == 31) a.day = 30;
  }
  return (b.year - a.year) * 360.0 + (b.month - a.month) * 30.0 + (b.day - a.day);
}

std::optional<double> year_fraction(double start, double end, int basis, bool date1904) {
  start = std::floor(start);
  end = std::floor(end);
  if (start > end) std::swap(start, end);
  const auto a = date_from_serial(start, date1904), b = date_from_serial(end, date1904);
  if (!a || !b) return std::nullopt;
  const double days = end - start;
  switch (basis) {
    case 0: return days_360(*a, *b, false, true, date1904) / 360;
    case 2: return days / 360;
    case 3: return days / 365;
    case 4: return days_360(*a, *b, true, false, date1904) / 360;
    default: break;
  }
  // Actual/actual: within a year, the length of the year or years touched; over longer spans, the
  // average length of the years from the first to the last.
  auto year_length = [&](int y) { return days_in_month(y, 2, date1904) == 29 ? 366.0 : 365.0; };
  // A span of exactly one year still counts as within a year, so 1 January 2023 to 1 January 2024
  // is 365 / 365 = 1.
  const bool within_year = a->year == b->year || (b->year == a->year + 1 &&
                                                  (b->month < a->month || (b->month == a->month && b->day <= a->day)));
  if (within_year) {
    double length = 365;
    if (a->year == b->year) {
      length = year_length(a->year);
    } else {
      // Over two calendar years the length is 366 only if a 29 February lies in the span: the
      // start is no later than it, or the end no earlier.
      const bool a_leap_day = year_length(a->year) == 366 && (a->month < 2 || (a->month == 2 && a->day <= 29));
      const bool b_leap_day = year_length(b->year) == 366 && (b->month > 2 || (b->month == 2 && b->day == 29));
      if (a_leap_day || b_leap_day) length = 366;
    }
    return days / length;
  }
  double total = 0;
  for (int y = a->year; y <= b->year; ++y) total += year_length(y);
  // 1 January 2022 to 1 July 2024 is 912 days over an average of 1096 / 3, about 2.496.
  return days / (total / static_cast<double>(b->year - a->year + 1));
}

}  // namespace formula
