// Serial numbers of dates in both date systems.
#include "formula/date_serial.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace formula {
namespace {

// Checks serial numbers in both directions around the phantom 29 February 1900: each listed date
// goes to its serial and back again, with 28 February at 59, the phantom day at 60 and 1 March at
// 61. It then tries results past either end, day 0 of the 1904 system and two weekdays.
TEST(DateSerial, KeepsThe1900LeapYearQuirk) {
  const std::vector<std::tuple<int, int, int, double>> cases = {
      {1900, 1, 1, 1},  {1900, 2, 28, 59},    {1900, 2, 29, 60},
      {1900, 3, 1, 61}, {2024, 1, 31, 45322}, {9999, 12, 31, 2958465},
  };
  for (const auto& [y, m, d, serial] : cases) {
    EXPECT_EQ(serial_from_parts(y, m, d, false), serial) << y << "-" << m << "-" << d;
    const auto back = date_from_serial(serial, false);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->year * 10000 + back->month * 100 + back->day, y * 10000 + m * 100 + d);
  }
  EXPECT_FALSE(serial_from_parts(10000, 1, 1, false));
  EXPECT_FALSE(date_from_serial(-1, false));
  EXPECT_EQ(serial_from_parts(1904, 1, 1, true), 0);
  EXPECT_EQ(weekday_of_serial(1, false), 0);      // Excel's 1900-01-01 is a Sunday
  EXPECT_EQ(weekday_of_serial(45322, false), 3);  // 2024-01-31, a Wednesday
}

}  // namespace
}  // namespace formula
