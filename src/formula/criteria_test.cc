// Criteria of the conditional functions, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/criteria.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

TEST(Criteria, TellEmptyCellsFromEmptyTextsAndNumbersFromTheirTexts) {
  run_cases(
      {
          {"=COUNTIF(H1:H5,\"=\")", "1"},
          {"=COUNTIF(H1:H5,\"\")", "2"},
          {"=COUNTIF(H1:H5,\"<>\")", "4"},
          {"=COUNTIF(H1:H5,\"=5\")", "2"},
          {"=COUNTIF(H1:H5,\"<>5\")", "3"},
          {"=COUNTIF(H1:H5,5)", "2"},
          {"=SUMIF(H1:H5,\"<>5\",A1:A5)", "12"},
          {"=COUNTIFS(H1:H5,\"<>\",A1:A5,\">1\")", "3"},
      },
      empties_and_fives);
}

}  // namespace
}  // namespace formula
