// Unit conversion, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/unit_conversion.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

TEST(UnitConversion, ConvertsWithinAQuantityOnly) {
  run_cases({
      {"=CONVERT(1,\"lbm\",\"kg\")", "0.45359237"},
      {"=CONVERT(68,\"F\",\"C\")", "20"},
      {"=CONVERT(100,\"C\",\"K\")", "373.15"},
      {"=CONVERT(1,\"in\",\"mm\")", "25.4"},
      {"=CONVERT(1,\"mi\",\"m\")", "1609.344"},   // the mile, not a thousandth of an "i"
      {"=CONVERT(1,\"km2\",\"m2\")", "1000000"},  // the prefix is squared with the unit
      {"=CONVERT(1,\"gal\",\"l\")", "3.785411784"},
      {"=CONVERT(1,\"kibyte\",\"bit\")", "8192"},
      {"=CONVERT(1,\"kibit\",\"kbit\")", "1.024"},
      {"=CONVERT(2.5,\"ft\",\"sec\")", "#N/A"},
      {"=CONVERT(1,\"kmi\",\"m\")", "#N/A"},
      {"=CONVERT(1,\"kim\",\"m\")", "#N/A"},  // binary prefixes only for information
      {"=CONVERT(1,\"FT\",\"m\")", "#N/A"},
      {"=CONVERT(\"a\",\"m\",\"m\")", "#VALUE!"},
      {"=CONVERT(1,\"kcal\",\"J\")", "#N/IMPL"},
  });
}

}  // namespace
}  // namespace formula
