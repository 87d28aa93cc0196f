// Information functions, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/information_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

TEST(InformationAndFinancialFunctions, ComputeAsExcelDoes) {
  run_cases({
      {"=ISBLANK(C3)", "TRUE"},
      {"=ISBLANK(C5)", "FALSE"},
      {"=ISNUMBER(C2)", "FALSE"},
      {"=ISTEXT(C2)", "TRUE"},
      {"=ISERROR(C4)", "TRUE"},
      {"=ISERR(C4)", "FALSE"},
      {"=ISNA(C4)", "TRUE"},
      {"=ISLOGICAL(C1)", "TRUE"},
      {"=ISEVEN(4)", "TRUE"},
      {"=ISODD(4)", "FALSE"},
      {"=NA()", "#N/A"},
      {"=TYPE(A1)&TYPE(B1)&TYPE(C1)&TYPE(C4)&TYPE(A1:A2)", "1241664"},
      {"=ERROR.TYPE(1/0)", "2"},
      {"=N(TRUE)", "1"},
      {"=ROUND(PMT(0.05/12,360,200000),2)", "-1073.64"},
      {"=ROUND(FV(0.06/12,10,-200,-500,1),2)", "2581.4"},
      {"=ROUND(PV(0.08/12,240,500),2)", "-59777.15"},
      {"=ROUND(NPER(0.01,-100,1000),4)", "10.5886"},
      {"=ROUND(NPV(0.1,-10000,3000,4200,6800),2)", "1188.44"},
      {"=ROUND(IRR({-70000,12000,15000,18000,21000,26000}),4)", "0.0866"},
      {"=IRR({1,2,3})", "#NUM!"},
      {"=ROUND(RATE(48,-200,8000),6)", "0.007701"},
      {"=ROUND(IPMT(0.1/12,1,36,8000),2)", "-66.67"},
      {"=ROUND(PPMT(0.1/12,1,24,2000),2)", "-75.62"},
  });
}

TEST(TextAndInformationFunctions, DollarsNumberValuesLinksAndCells) {
  run_cases(
      {
          {"=DOLLAR(1234.567,2)", "$1,234.57"},
          {"=DOLLAR(-1234.567,-2)", "($1,200)"},
          {"=DOLLAR(0.125)", "$0.13"},
          {"=NUMBERVALUE(\"2.500,27\",\",\",\".\")", "2500.27"},
          {"=NUMBERVALUE(\"3.5%\")", "0.035"},
          {"=NUMBERVALUE(\"\")", "0"},
          {"=NUMBERVALUE(\"1.2.3\")", "#VALUE!"},
          {"=HYPERLINK(\"http://example.com\",\"Report\")", "Report"},
          {"=HYPERLINK(\"http://example.com\")", "http://example.com"},
          {"=CELL(\"address\",D3)", "$D$3"},
          {"=CELL(\"row\",D3)+CELL(\"col\",D3)", "7"},
          {"=CELL(\"contents\",D3)", "30"},
          {"=CELL(\"type\",B1)&CELL(\"type\",A1)&CELL(\"type\",H9)", "lvb"},
          {"=CELL(\"filename\",A1)", "#N/IMPL"},
          {"=CELL(\"nonsense\",A1)", "#VALUE!"},
          {"=FORMULATEXT(Q1)", "=SUM(A1:A2)*2"},
          {"=FORMULATEXT(A1)", "#N/A"},
      },
      {{"Q1", "=SUM(A1:A2)*2"}});
}

}  // namespace
}  // namespace formula
