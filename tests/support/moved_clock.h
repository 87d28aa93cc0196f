// A clock that stands still until the test moves it, for what keeps deadlines, budgets and rates: the test
// reaches a deadline at once instead of sleeping towards it. Any thread may read it while the test moves it.
#pragma once

#include <atomic>
#include <chrono>

#include "util/clock.h"

namespace test_support {

class MovedClock final : public util::Clock {
 public:
  // Starts where the system's clocks are, so that times it gives look like real ones.
  MovedClock()
      : since_start_(0),
        steady_start_(std::chrono::steady_clock::now()),
        calendar_start_(std::chrono::system_clock::now()) {}
  // Starts at the calendar time given.
  explicit MovedClock(std::chrono::system_clock::time_point calendar)
      : since_start_(0), steady_start_(std::chrono::steady_clock::now()), calendar_start_(calendar) {}

  void advance(Duration by) { since_start_ += by.count(); }
  // Each reading of the time moves it on by `step` afterwards: for work that reads the clock as it goes,
  // whose deadline then comes after so many readings whatever the machine's speed.
  void tick_on_reading(Duration step) { step_ = step.count(); }

  Instant now() const override { return steady_start_ + Duration(read()); }
  std::chrono::system_clock::time_point calendar_now() const override {
    return calendar_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(read()));
  }

 private:
  Duration::rep read() const { return since_start_.fetch_add(step_.load()); }

  mutable std::atomic<Duration::rep> since_start_;
  std::atomic<Duration::rep> step_{0};
  const Instant steady_start_;
  const std::chrono::system_clock::time_point calendar_start_;
};

}  // namespace test_support
