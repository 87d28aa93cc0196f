// Grouping functions, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/group_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

TEST(GroupFunctions, SummarizeEachKeysRows) {
  run_cases(
      {
          {"=TEXTJOIN(\",\",,GROUPBY(B1:B5,D1:D5,SUM))", "apple,60,Banana,20,cherry,30,date,40,Total,150"},
          {"=TEXTJOIN(\",\",,GROUPBY(B1:B5,D1:D5,_xleta.SUM,,-1,-2))",
           "Total,150,apple,60,date,40,cherry,30,Banana,20"},
          {"=INDEX(GROUPBY(B1:B5,D1:D5,AVERAGE),5,2)", "30"},  // the total summarizes all the values
          {"=TEXTJOIN(\",\",,GROUPBY(B1:B5,D1:D5,LAMBDA(x,MAX(x)-MIN(x)),,0))", "apple,40,Banana,0,cherry,0,date,0"},
          {"=TEXTJOIN(\",\",,GROUPBY(B1:B5,D1:D5,SUM,,0,,A1:A5>2))", "apple,50,cherry,30,date,40"},
          {"=TEXTJOIN(\",\",,GROUPBY(B1:B5,D1:D5,PERCENTOF,,0))",
           "apple,0.4,Banana,0.133333333333333,cherry,0.2,date,0.266666666666667"},
          // Headers: shown, or found (text above a number) and left out.
          {"=TEXTJOIN(\",\",,GROUPBY(H1:H4,I1:I4,SUM,3))", "Fruit,Qty,x,4,y,2,Total,6"},
          {"=TEXTJOIN(\",\",,GROUPBY(H1:H4,I1:I4,SUM))", "x,4,y,2,Total,6"},
          {"=TEXTJOIN(\",\",,GROUPBY(H2:I4,I2:I4,SUM,0,0))", "x,1,1,x,3,3,y,2,2"},
          {"=GROUPBY(B1:B5,D1:D4,SUM)", "#VALUE!"},
          {"=GROUPBY(B1:B5,D1:D5,NOSUCHFUNCTION)", "#NAME?"},
          {"=GROUPBY(B1:B5,D1:D5,SUM,,0,,A1:A5>9)", "#CALC!"},
          // Not published: ties under an explicit order, keys apart only in letter case, totals beside
          // several row fields, an element-by-element function, generated headers.
          {"=GROUPBY(B1:B5,A1:A5*0,SUM,,0,2)", "#N/IMPL"},
          {"=GROUPBY({\"a\";\"A\"},{1;2},SUM)", "#N/IMPL"},
          {"=GROUPBY(H2:I4,I2:I4,SUM)", "#N/IMPL"},
          {"=GROUPBY(B1:B5,D1:D5,LEN)", "#N/IMPL"},
          {"=GROUPBY(B1:B5,D1:D5,SUM,2)", "#N/IMPL"},
      },
      {{"H1", "Fruit"}, {"I1", "Qty"}, {"H2", "x"}, {"I2", "1"}, {"H3", "y"}, {"I3", "2"}, {"H4", "x"}, {"I4", "3"}});
}

}  // namespace
}  // namespace formula
