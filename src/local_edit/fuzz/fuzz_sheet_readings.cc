// Fuzz input chooses a worksheet and edits (see tests/support/sheet_readings.h). The reader and the patch
// must take one reading of it: an edit that is made is exactly what the reader shows afterwards, and every
// part of the edited package is well-formed XML with its prefixes declared.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tests/support/sheet_readings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto crafted = test_support::crafted_sheet({data, size});
  const auto outcome = test_support::edit_and_compare(crafted.part, crafted.edits);
  if (outcome.disagreement) {
    std::fprintf(stderr, "%s\n%s\n", outcome.disagreement->c_str(), crafted.part.c_str());
    std::abort();
  }
  return 0;
}
