// What one evaluation of a workbook may spend. A workbook is data from outside: a handful of cells can ask
// for more work than any machine finishes (a LAMBDA that calls itself twice at every level, a MAP over
// millions of elements of millions of elements), and whoever waits for the result, a user holding the
// workbook-change lock included, must not wait for that. Past either bound the evaluation stops, and the
// formula cells it did not finish hold no result, exactly as cells the engine cannot work out.
//
// Steps count the work itself (formula parts evaluated, cells read, array elements made, text made in
// arrays), so whether a workbook finishes does not depend on how busy the machine is; the time bounds the
// work that a step undercounts on a slow or loaded machine.
#pragma once

#include <chrono>
#include <cstdint>

#include "util/clock.h"

namespace formula {

struct EvaluationBudget {
  std::uint64_t steps = 50'000'000;
  std::chrono::milliseconds time{5'000};
  // The clock that measures `time`, and that NOW and TODAY read.
  const util::Clock* clock = &util::system_clock();
};

// The program evaluates within the default budget; whoever evaluates hands in its own (tests shorten it), so
// no evaluation depends on a setting that another one made.

}  // namespace formula
