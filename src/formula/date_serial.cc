#include "formula/date_serial.h"

#include <cmath>

namespace formula {

long long days_from_civil(int year, int month, int day) {
  long long y = year - (month <= 2 ? 1 : 0);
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
const long long epoch_1904 = days_from_civil(1904, 1, 1);
}  // namespace

std::optional<double> serial_from_parts(double year, double month, double day, bool date1904) {
  year = std::trunc(year);
  month = std::trunc(month);
  day = std::trunc(day);
  if (year < 0 || year >= 10000) return std::nullopt;
  if (year < 1900) year += 1900;
  const double months = (year * 12 + (month - 1));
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
  if (serial < 0 || serial > max_serial_1900 - (date1904 ? 1462 : 0)) return std::nullopt;
  return serial;
}

std::optional<CivilDate> date_from_serial(double serial, bool date1904) {
  if (!(serial >= 0) || serial > max_serial_1900 + 1) return std::nullopt;
  const long long whole = static_cast<long long>(std::floor(serial));
  if (date1904) return civil_from_days(epoch_1904 + whole);
  if (whole == 0) return CivilDate{1900, 1, 0};
  if (whole == 60) return CivilDate{1900, 2, 29};
  if (whole < 60) return civil_from_days(epoch_1900 + whole + 1);
  return civil_from_days(epoch_1900 + whole);
}

int weekday_of_serial(double serial, bool date1904) {
  long long whole = static_cast<long long>(std::floor(serial));
  if (date1904) whole += 1462;
  // Serial 1 (1900-01-01) is a Sunday in the 1900 system's own counting.
  long long w = (whole - 1) % 7;
  if (w < 0) w += 7;
  return static_cast<int>(w);
}

}  // namespace formula
