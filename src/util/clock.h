// The one reading of the time. Whatever keeps a deadline, a budget or a rate, or stamps the time on what it
// writes, is handed a clock, as it is handed the folders it works in, so that a test can move time instead of
// waiting for it.
#pragma once

#include <chrono>

namespace util {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // For deadlines, budgets and rates: it never goes back, whatever the calendar does.
  virtual Instant now() const = 0;
  // The calendar's time, for stamps and a workbook's NOW and TODAY.
  virtual std::chrono::system_clock::time_point calendar_now() const = 0;
};

// The system's clocks: the one the program runs on.
const Clock& system_clock();

}  // namespace util
