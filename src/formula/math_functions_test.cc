// Math and trigonometry, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/math_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// The results fit a sheet whose A1:A5 holds 1 to 5 and D1:D5 holds 10 to 50: SUMPRODUCT gives
// 10+40+90+160+250 = 550. Changing those cells in the shared sheet breaks many rows here. The
// negative arguments pin down the direction of rounding: INT(-1.5) goes down to -2, TRUNC goes
// toward zero, and MOD takes the sign of the divisor, -3 - 2*(-2) = 1. Random results can only be
// checked by their bounds, or by RANDBETWEEN(3,3), which leaves a single possible value.
TEST(MathFunctions, ComputeAsExcelDoes) {
  run_cases({
      {"=SUM(A1:A5)", "15"},
      {"=SUM(A1:A5,\"3\",TRUE)", "19"},
      {"=SUM(B1:B5,C1:C3)", "0"},  // text and booleans in ranges are skipped
      {"=SUM(C4,1)", "#N/A"},
      {"=SUMIF(B1:B5,\"apple\",D1:D5)", "60"},
      {"=SUMIF(A1:A5,\">=3\")", "12"},
      {"=SUMIF(B1:B5,\"?a*\",D1:D5)", "60"},
      {"=SUMIFS(D1:D5,A1:A5,\">1\",B1:B5,\"<>apple\")", "90"},
      {"=SUMPRODUCT(A1:A5,D1:D5)", "550"},
      {"=SUMPRODUCT((A1:A5>2)*D1:D5)", "120"},
      {"=SUMPRODUCT(A1:A2,D1:D3)", "#VALUE!"},
      {"=PRODUCT(A1:A4)", "24"},
      {"=ROUND(2.675,2)", "2.68"},
      {"=ROUND(-2.5,0)", "-3"},
      {"=ROUND(1234.5,-2)", "1200"},
      {"=ROUND(1.5,400)", "1.5"},
      {"=ROUND(1E+20,-400)", "0"},
      {"=ROUNDUP(1.21,1)", "1.3"},
      {"=ROUNDDOWN(-1.29,1)", "-1.2"},
      {"=MROUND(10,3)", "9"},
      {"=CEILING(2.1,0.5)", "2.5"},
      {"=FLOOR(-2.1,1)", "-3"},
      {"=CEILING.MATH(-2.1)", "-2"},
      {"=MOD(-3,2)", "1"},
      {"=MOD(3,0)", "#DIV/0!"},
      {"=INT(-1.5)", "-2"},
      {"=TRUNC(-1.59,1)", "-1.5"},
      {"=ABS(-4)", "4"},
      {"=POWER(2,10)", "1024"},
      {"=POWER(0,0)", "#NUM!"},
      {"=SQRT(-1)", "#NUM!"},
      {"=LN(EXP(2))", "2"},
      {"=LOG(1000)", "3"},
      {"=LOG(8,2)", "3"},
      {"=LOG10(0)", "#NUM!"},
      {"=QUOTIENT(7,2)", "3"},
      {"=GCD(12,18)", "6"},
      {"=LCM(4,6)", "12"},
      {"=FACT(5)", "120"},
      {"=EVEN(3)", "4"},
      {"=ODD(-2)", "-3"},
      {"=SIGN(-0.5)", "-1"},
      {"=COMBIN(5,2)", "10"},
      {"=SUBTOTAL(9,D1:D5)", "150"},
      {"=AND(RAND()>=0,RAND()<1)", "TRUE"},
      {"=AND(RANDBETWEEN(3,3)=3)", "TRUE"},
      {"=RANDBETWEEN(5,1)", "#NUM!"},
      {"=2^1024", "#NUM!"},
  });
}

// Arguments of any size answer at once, and the smaller faults of single functions stay mended.
TEST(FunctionEdges, HugeArgumentsAndSmallerFaults) {
  // 170! is the largest factorial a double can hold, hence the pair 170 and 171. Serial 60 is 29
  // February 1900, a day the 1900 date system counts although the calendar lacks it, so month ends
  // around it must land there; twelve months on, 425 is 28 February 1901. The tiny rates of PMT
  // and FV must stay close to the zero-rate result, 100000/360 = 277.78. The TEXT format is joined
  // from pieces so that two question marks never stand right before a slash, which older C++ reads
  // as a trigraph.
  run_cases({
      {"=FACT(1E+300)", "#NUM!"},
      {"=FACT(171)", "#NUM!"},
      {"=FACT(170)", "7.25741561530799E+306"},
      {"=COMBIN(1E+15,5E+14)", "#NUM!"},
      {"=COMBIN(1E+6,2)", "499999500000"},
      {"=TRIM(TEXT(0.3,\"# ?????????????\"&\"?/?????????????\"&\"?\"))", "3/10"},
      {"=FLOOR(5,0)", "#DIV/0!"},
      {"=CEILING(5,0)", "0"},
      {"=FLOOR.MATH(5,0)", "0"},
      {"=SIN(1E+10)", "-0.487506025087511"},
      {"=COS(2^27)", "0.645922216876545"},
      {"=TAN(1E+300)", "#NUM!"},
      {"=SIN(0)", "0"},
      {"=SEARCH(\"a~\",\"xa~b\")", "2"},
      {"=SEARCH(\"a~*\",\"xa*b\")", "2"},
      {"=EOMONTH(DATE(1900,1,15),1)", "60"},
      {"=EDATE(DATE(1900,1,31),1)", "60"},
      {"=EDATE(60,12)", "425"},
      {"=EOMONTH(DATE(1900,3,10),-1)", "60"},
      {"=TEXTJOIN({\"-\",\"/\"},TRUE,2024,1,15)", "2024-1/15"},
      {"=TEXTJOIN(G1:G2,FALSE,\"a\",\"b\",\"c\",\"d\")", "alowbmidclowd"},
      {"=ADDRESS(1,1,1,TRUE,\"O'Brien\")", "'O''Brien'!$A$1"},
      {"=ADDRESS(2,3,4,TRUE,\"2024\")", "'2024'!C2"},
      {"=PMT(1E-10,360,100000)", "-277.777782791667"},
      {"=PMT(0,360,100000)", "-277.777777777778"},
      {"=FV(1E-12,12,-100)", "1200.0000000066"},
  });
}

// An angle keeps its sine as far as 2^64 radians; past that it is refused.
TEST(FunctionEdges, AnglesPastATurnUpTo2To64) {
  // The factor 1+2^-52 gives the next double above 2^64, so this pair of rows shows that the limit
  // itself is still accepted. 1E+20 lies beyond it, since 2^64 is about 1.84E+19. The complex
  // functions follow the same limit on the real part.
  run_cases({
      {"=TAN(2^60)", "1.4918373962706"},
      {"=SIN(2^64)", "0.0235985099044396"},
      {"=SIN(-(2^64))", "-0.0235985099044396"},
      {"=SIN(2^64*(1+2^-52))", "#NUM!"},
      {"=COS(-1E+20)", "#NUM!"},
      {"=SEC(2^53)", "-1.89210539763176"},
      {"=COT(2^53)", "0.62256522514125"},
      {"=CSC(1E+20)", "#NUM!"},
      {"=IMREAL(IMSIN(\"1E+10\"))", "-0.487506025087511"},
      {"=IMSIN(\"1E+20\")", "#NUM!"},
      {"=IMCOT(\"-1E+25+i\")", "#NUM!"},
  });
}

// Option 6 skips errors and option 4 skips nothing, so the same range H1:H4 gives 5+7 = 12 or the
// error itself.
TEST(AggregateFunction, LeavesOutErrorsAndNestedTotalsAsItsOptionSays) {
  // In the division by B1:B5="apple", rows that do not match divide by FALSE and become errors,
  // which option 6 drops; 1 and 5 remain. Quartile 1 of function 19 sits at position (5+1)/4 =
  // 1.5. The second list adds cells for this test alone: I2 totals I1, so I1:I2 is 10 without the
  // nested total and 20 with it.
  run_cases(
      {
          {"=AGGREGATE(9,6,H1:H4)", "12"},
          {"=AGGREGATE(9,4,H1:H4)", "#DIV/0!"},
          {"=AGGREGATE(4,6,H1:H3)", "7"},
          {"=AGGREGATE(14,6,H1:H3,2)", "5"},
          {"=AGGREGATE(15,6,A1:A5/(B1:B5=\"apple\"),2)", "5"},  // positions of the matches, second smallest
          {"=AGGREGATE(9,0,I1:I2)", "10"},                      // the nested total is left out
          {"=AGGREGATE(9,4,I1:I2)", "20"},
          {"=AGGREGATE(12,0,A1:A5)", "3"},
          {"=AGGREGATE(16,0,A1:A5,0.25)", "2"},
          {"=AGGREGATE(19,0,A1:A5,1)", "1.5"},
          {"=AGGREGATE(14,6,A1:A5)", "#VALUE!"},
          {"=AGGREGATE(20,0,A1:A5)", "#VALUE!"},
          {"=AGGREGATE(9,8,A1:A5)", "#VALUE!"},
          {"=AGGREGATE(9,0,5)", "#N/IMPL"},
      },
      {{"H1", "5"}, {"H2", "=1/0"}, {"H3", "7"}, {"I1", "10"}, {"I2", "=AGGREGATE(9,0,I1)"}});
}

TEST(MathFunctions, CombinatoricsBitsAndReciprocalFunctions) {
  // Many rows can be checked by hand: COMBINA(4,3) is 6 choose 3 = 20, MULTINOMIAL(2,3,4) is
  // 9!/(2!*3!*4!) = 1260, and BITAND(13,25) is 01101 and 11001 = 01001. The SERIESSUM row is the
  // start of the cosine series at PI()/4. The .PRECISE rows show that the sign of the significance
  // has no effect.
  run_cases({
      {"=COMBINA(4,3)", "20"},
      {"=PERMUT(100,3)", "970200"},
      {"=PERMUT(1E+9,1E+9)", "#NUM!"},  // overflows within a few hundred factors
      {"=PERMUTATIONA(3,2)", "9"},
      {"=FACTDOUBLE(6)", "48"},
      {"=FACTDOUBLE(7)", "105"},
      {"=FACTDOUBLE(1E+9)", "#NUM!"},
      {"=MULTINOMIAL(2,3,4)", "1260"},
      {"=ROUND(SQRTPI(2),9)", "2.506628275"},
      {"=SUMX2MY2({2,3,9,1,8,7,5},{6,5,11,7,5,4,4})", "-55"},
      {"=SUMX2PY2({2,3,9,1,8,7,5},{6,5,11,7,5,4,4})", "521"},
      {"=SUMXMY2({2,3,9,1,8,7,5},{6,5,11,7,5,4,4})", "79"},
      {"=SUMXMY2({1,2},{1,2,3})", "#N/A"},
      {"=ROUND(SERIESSUM(PI()/4,0,2,{1,-0.5,0.041666667,-0.001388889}),6)", "0.707103"},
      {"=BITAND(13,25)", "9"},
      {"=BITOR(23,10)", "31"},
      {"=BITXOR(5,3)", "6"},
      {"=BITLSHIFT(4,2)", "16"},
      {"=BITRSHIFT(13,2)", "3"},
      {"=BITAND(2.5,1)", "#NUM!"},
      {"=BITLSHIFT(1,54)", "#NUM!"},  // shifts of more than 53 places
      {"=ACOSH(1)", "0"},
      {"=ROUND(ASINH(10),8)", "2.99822295"},
      {"=ATANH(1)", "#NUM!"},
      {"=ROUND(ACOT(2),4)", "0.4636"},
      {"=ROUND(COT(30),3)", "-0.156"},
      {"=COT(0)", "#DIV/0!"},
      {"=COTH(0)", "#DIV/0!"},
      {"=ROUND(CSC(15),3)", "1.538"},
      {"=ROUND(SEC(45),5)", "1.90359"},
      {"=CSC(1E+9)", "1.83202711511881"},
      {"=CEILING.PRECISE(-4.3)", "-4"},
      {"=CEILING.PRECISE(4.3,-2)", "6"},
      {"=ISO.CEILING(-4.3,2)", "-4"},
      {"=FLOOR.PRECISE(-3.2,-1)", "-4"},
      {"=DELTA(5,4)", "0"},
      {"=GESTEP(-4,-5)", "1"},
      {"=SUM(MUNIT(3))", "3"},
  });
}

// Tabulated values of the functions; the spreadsheet program's own examples differ from them from the
// eighth digit on, an error of its approximations that is not copied.
TEST(MathFunctions, BesselFunctionsOfWholeOrders) {
  run_cases({
      {"=ROUND(BESSELJ(1.9,2),9)", "0.329925728"},
      {"=ROUND(BESSELJ(-1.9,2.7),9)", "0.329925728"},  // the order is truncated; J of even order is even
      {"=ROUND(BESSELY(2.5,1),9)", "0.145918138"},
      {"=ROUND(BESSELI(1.5,1),9)", "0.981666429"},
      {"=ROUND(BESSELI(-1.5,1),9)", "-0.981666429"},
      {"=ROUND(BESSELK(1.5,1),9)", "0.2773878"},
      {"=BESSELJ(1,-1)", "#NUM!"},
      {"=BESSELY(0,1)", "#NUM!"},
      {"=BESSELK(-1,1)", "#NUM!"},
      {"=BESSELI(1000,1)", "#NUM!"},
      {"=BESSELJ(1,1E+9)", "#N/IMPL"},
  });
}

}  // namespace
}  // namespace formula
