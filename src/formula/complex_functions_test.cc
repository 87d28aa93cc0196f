// Complex number functions, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/complex_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// Hands formulas to run_cases, paired with the text expected for their results, to cover how
// complex text is built, read, computed and written. The suffix is part of the value: i and j are
// both read, but IMSUM of "1+i" and "2+j" gives #VALUE!. The error depends on the function: zero
// gives #DIV/0! in IMARGUMENT and #NUM! in IMLN. The results of IMPOWER, IMSQRT, IMLN and IMSIN
// are rounded first, since noise in the last digits could break a text comparison.
TEST(ComplexFunctions, ReadComputeAndWriteComplexNumbers) {
  run_cases({
      {"=COMPLEX(3,4)", "3+4i"},
      {"=COMPLEX(3,4,\"j\")", "3+4j"},
      {"=COMPLEX(0,1)", "i"},
      {"=COMPLEX(0,-1)", "-i"},
      {"=COMPLEX(2.5,0)", "2.5"},
      {"=COMPLEX(1,1,\"k\")", "#VALUE!"},
      {"=IMABS(\"5+12i\")", "13"},
      {"=IMAGINARY(\"3+4i\")", "4"},
      {"=IMAGINARY(\"-i\")", "-1"},
      {"=IMREAL(\"6-9i\")", "6"},
      {"=IMREAL(\"1e3+2e-1j\")", "1000"},
      {"=ROUND(IMARGUMENT(\"3+4i\"),8)", "0.92729522"},
      {"=IMARGUMENT(0)", "#DIV/0!"},
      {"=IMCONJUGATE(\"3+4i\")", "3-4i"},
      {"=IMSUM(\"3+4i\",\"5-3i\")", "8+i"},
      {"=IMSUB(\"13+4i\",\"5+3i\")", "8+i"},
      {"=IMPRODUCT(\"3+4i\",\"5-3i\")", "27+11i"},
      {"=IMDIV(\"-238+240i\",\"10+24i\")", "5+12i"},
      {"=ROUND(IMREAL(IMPOWER(\"2+3i\",3)),9)", "-46"},
      {"=ROUND(IMAGINARY(IMPOWER(\"2+3i\",3)),9)", "9"},
      {"=ROUND(IMREAL(IMSQRT(\"1+i\")),9)", "1.098684113"},
      {"=ROUND(IMAGINARY(IMLN(\"3+4i\")),9)", "0.927295218"},
      {"=ROUND(IMAGINARY(IMSIN(\"3+4i\")),6)", "-27.016813"},
      {"=IMDIV(\"1+i\",0)", "#NUM!"},
      {"=IMLN(0)", "#NUM!"},
      {"=IMSUM(\"1+i\",\"2+j\")", "#VALUE!"},
      {"=IMABS(\"3+4k\")", "#NUM!"},
      {"=IMABS(TRUE)", "#VALUE!"},
  });
}

}  // namespace
}  // namespace formula
