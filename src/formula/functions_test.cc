// Table tests of the function library: each formula is evaluated over one small sheet of data and its
// value compared as the cell shows it under the General format.
#include "formula/functions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/calc_engine.h"
#include "formula/parser.h"

namespace formula {
namespace {

// One formula as a user would type it, and the text its cell must show. The pointers are not
// owned, so a text built at run time has to outlive the call of run_cases().
struct Case {
  const char* formula;
  const char* shown;
};

// A1:A5 1..5, B1:B5 words, C1:C5 mixed, D1:D5 10..50, E1 a date, E2 a time, F1:G3 a lookup table.
constexpr const char* sheet_data[][2] = {
    {"A1", "1"},      {"A2", "2"},          {"A3", "3"},     {"A4", "4"},     {"A5", "5"},    {"B1", "apple"},
    {"B2", "Banana"}, {"B3", "cherry"},     {"B4", "date"},  {"B5", "apple"}, {"C1", "TRUE"}, {"C2", "'3"},
    {"C4", "#N/A"},   {"C5", "0"},          {"D1", "10"},    {"D2", "20"},    {"D3", "30"},   {"D4", "40"},
    {"D5", "50"},     {"E1", "2024-01-15"}, {"E2", "13:45"}, {"F1", "1"},     {"G1", "low"},  {"F2", "10"},
    {"G2", "mid"},    {"F3", "100"},        {"G3", "high"},
};

using CellInput = std::pair<const char*, const char*>;

// The cases over the sheet above, with `extra` cells set after it.
void run_cases(const std::vector<Case>& cases, const std::vector<CellInput>& extra = {}) {
  // A fresh model for each call keeps the cells of one test from reaching another. An ASSERT that
  // fails in this helper ends the helper only; the calling test goes on after it.
  auto model = Model::new_empty("functions", "en", "UTC", "en");
  ASSERT_TRUE(model);
  // The data goes in as typed input, so the model itself decides the types: "TRUE" becomes a
  // boolean, and the apostrophe makes "'3" a text.
  for (const auto& [name, input] : sheet_data) {
    const auto c = parse_cell_name(name);
    ASSERT_TRUE(model->set_user_input(0, c->row, c->col, input));
  }
  // Set after the shared data, so an extra cell with the same name replaces the shared one.
  for (const auto& [name, input] : extra) {
    const auto c = parse_cell_name(name);
    ASSERT_TRUE(model->set_user_input(0, c->row, c->col, input));
  }
  // The formulas fill column A from row 100 downwards, well below the data. A case that refers to
  // that part of column A would read the other cases.
  const std::int32_t first_row = 100;
  // All formulas are entered before the single evaluation, so a case must not depend on an earlier
  // one having been worked out.
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(model->set_user_input(0, first_row + static_cast<std::int32_t>(i), 1, cases[i].formula))
        << cases[i].formula;
  // Formulas among the extra cells are worked out in this same pass.
  model->evaluate();
  // EXPECT lets the remaining cases run after a mismatch, and the formula is printed with it. A
  // value that cannot be read shows as "?" and so fails against the expected text.
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(model->formatted_value(0, first_row + static_cast<std::int32_t>(i), 1).value_or("?"), cases[i].shown)
        << cases[i].formula;
}

// Besides plain results, these cases fix how arguments are taken. A direct "3" and TRUE count as 3
// and 1, so SUM gives 15 + 3 + 1 = 19, while the same kinds of value inside a range are skipped.
// An error inside a range becomes the result.
TEST(MathFunctions, ComputeAsExcelDoes) {
  // The pattern "?a*" picks Banana and date, so 20 + 40 = 60. SUMIFS keeps rows 2 to 4, 20 + 30 +
  // 40 = 90, since row 5 is an apple. ROUND(2.675,2) must give 2.68 although the nearest double
  // lies just below 2.675, and digit counts of 400 and -400 must not overflow the scaling. MOD
  // takes the sign of its divisor. The random functions are checked by their bounds, as their
  // values change.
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

// The functions differ in what they do with too little data: AVERAGE without numbers is #DIV/0!,
// MIN without numbers is 0, MODE without a repeated value is #N/A, and SMALL past the last value
// is #NUM!.
TEST(StatisticalFunctions, ComputeAsExcelDoes) {
  // COUNT(A1:E5) is 13: five numbers each in A and D, the zero in C5, and the date and time in E.
  // AVERAGEA counts TRUE as 1 and a text as 0, so (1 + 2 + 1 + 0) / 4 = 1. The criterion "<c"
  // ignores case and finds both apples and Banana. PERCENTILE interpolates between ranks: 1 + 0.3
  // * 4 = 2.2.
  run_cases({
      {"=AVERAGE(A1:A5)", "3"},
      {"=AVERAGE(B1:B5)", "#DIV/0!"},
      {"=AVERAGEA(A1:A2,C1:C2)", "1"},
      {"=AVERAGEIF(B1:B5,\"apple\",D1:D5)", "30"},
      {"=AVERAGEIFS(D1:D5,A1:A5,\"<=2\")", "15"},
      {"=COUNT(A1:E5)", "13"},
      {"=COUNT(\"1\",\"x\",TRUE)", "2"},
      {"=COUNTA(C1:C5)", "4"},
      {"=COUNTBLANK(C1:C5)", "1"},
      {"=COUNTIF(B1:B5,\"apple\")", "2"},
      {"=COUNTIF(B1:B5,\"<c\")", "3"},
      {"=COUNTIF(C1:C5,\"\")", "1"},
      {"=COUNTIF(A1:A5,3)", "1"},
      {"=COUNTIFS(A1:A5,\">1\",D1:D5,\"<50\")", "3"},
      {"=MAX(A1:A5,D1)", "10"},
      {"=MIN(B1:B5)", "0"},
      {"=MAXIFS(D1:D5,B1:B5,\"apple\")", "50"},
      {"=MINIFS(D1:D5,A1:A5,\">2\")", "30"},
      {"=MEDIAN(A1:A4)", "2.5"},
      {"=MODE(1,2,2,3)", "2"},
      {"=MODE(1,2,3)", "#N/A"},
      {"=LARGE(D1:D5,2)", "40"},
      {"=SMALL(D1:D5,6)", "#NUM!"},
      {"=RANK(20,D1:D5)", "4"},
      {"=RANK(20,D1:D5,1)", "2"},
      {"=STDEV(A1:A5)", "1.58113883008419"},
      {"=STDEVP(A1:A5)", "1.4142135623731"},
      {"=VAR.S(A1:A5)", "2.5"},
      {"=PERCENTILE(A1:A5,0.3)", "2.2"},
      {"=QUARTILE(D1:D5,1)", "20"},
  });
}

// These functions choose among their arguments, so the cases check both the value chosen and that
// an error in a branch not chosen stays out of the result.
TEST(LogicalFunctions, ComputeAsExcelDoes) {
  // An argument left empty between commas, as in IF(TRUE,,1), gives 0, whereas a missing third
  // argument gives FALSE. IFNA replaces #N/A and lets #DIV/0! through. OR over texts alone finds
  // nothing logical and gives #VALUE!. XOR of three TRUE values is TRUE because the count is odd.
  // CHOOSE hands back a range that SUM can read, 10 + 20 = 30.
  run_cases({
      {"=IF(A1>0,\"yes\",\"no\")", "yes"},
      {"=IF(A1>5,\"yes\")", "FALSE"},
      {"=IF(C4,1,2)", "#N/A"},
      {"=IF(TRUE,,1)", "0"},
      {"=IF(FALSE,1/0,2)", "2"},  // the branch not taken is not evaluated
      {"=IFS(A1>1,\"a\",A2>1,\"b\")", "b"},
      {"=IFS(A1>1,\"a\")", "#N/A"},
      {"=IFERROR(1/0,\"none\")", "none"},
      {"=IFERROR(C4,0)", "0"},
      {"=IFNA(C4,\"na\")", "na"},
      {"=IFNA(1/0,\"na\")", "#DIV/0!"},
      {"=AND(A1:A5)", "TRUE"},
      {"=AND(TRUE,C5)", "FALSE"},
      {"=OR(B1:B2)", "#VALUE!"},
      {"=OR(FALSE,1)", "TRUE"},
      {"=XOR(TRUE,TRUE,TRUE)", "TRUE"},
      {"=NOT(0)", "TRUE"},
      {"=SWITCH(A2,1,\"one\",2,\"two\",\"other\")", "two"},
      {"=SWITCH(9,1,\"one\")", "#N/A"},
      {"=CHOOSE(2,\"a\",\"b\",\"c\")", "b"},
      {"=SUM(CHOOSE(2,A1:A2,D1:D2))", "30"},
      {"=CHOOSE(4,\"a\",\"b\")", "#VALUE!"},
  });
}

// Exact and approximate search are set against each other. Without a match type, VLOOKUP and MATCH
// take the largest value not above the one sought: 50 finds 10 and gives "mid", while 0 lies below
// the first key and gives #N/A.
TEST(LookupFunctions, ComputeAsExcelDoes) {
  // HLOOKUP searches only the first row, which for A1:A5 is the single cell A1, so 3 is not found.
  // XLOOKUP can return a whole row: 2, Banana, the text "3" and 20 add up to 22, as SUM skips the
  // texts. OFFSET(A1,1,3,2,1) is D2:D3, hence 50. A search mode of -1 starts at the end, so the
  // second apple, at position 5, is found first.
  run_cases({
      {"=VLOOKUP(\"banana\",B1:D5,3,FALSE)", "20"},
      {"=VLOOKUP(\"b*\",B1:D5,3,FALSE)", "20"},
      {"=VLOOKUP(50,F1:G3,2)", "mid"},
      {"=VLOOKUP(0,F1:G3,2)", "#N/A"},
      {"=VLOOKUP(1,F1:G3,3,FALSE)", "#REF!"},
      {"=HLOOKUP(3,A1:A5,1,FALSE)", "#N/A"},
      {"=HLOOKUP(\"low\",G1:G3,2,FALSE)", "mid"},
      {"=INDEX(D1:D5,3)", "30"},
      {"=INDEX(A1:D5,2,4)", "20"},
      {"=SUM(INDEX(A1:D5,0,4))", "150"},
      {"=INDEX(A1:A5,9)", "#REF!"},
      {"=INDEX({1,2;3,4},2,1)", "3"},
      {"=MATCH(\"cherry\",B1:B5,0)", "3"},
      {"=MATCH(25,D1:D5)", "2"},
      {"=MATCH(5,D1:D5)", "#N/A"},
      {"=MATCH(\"zzz\",B1:B5,0)", "#N/A"},
      {"=XMATCH(40,D1:D5)", "4"},
      {"=XMATCH(35,D1:D5,1)", "4"},
      {"=XMATCH(35,D1:D5,-1)", "3"},
      {"=XMATCH(\"apple\",B1:B5,0,-1)", "5"},
      {"=XLOOKUP(\"date\",B1:B5,D1:D5)", "40"},
      {"=XLOOKUP(\"fig\",B1:B5,D1:D5,\"missing\")", "missing"},
      {"=XLOOKUP(\"fig\",B1:B5,D1:D5)", "#N/A"},
      {"=XLOOKUP(99,F1:F3,G1:G3,,-1)", "mid"},
      {"=SUM(XLOOKUP(2,A1:A5,A1:D5))", "22"},
      {"=LOOKUP(55,F1:F3,G1:G3)", "mid"},
      {"=LOOKUP(500,F1:G3)", "high"},
      {"=SUM(OFFSET(A1,1,3,2,1))", "50"},
      {"=OFFSET(A1,-1,0)", "#REF!"},
      {"=INDIRECT(\"D\"&3)", "30"},
      {"=SUM(INDIRECT(\"Sheet1!A1:A3\"))", "6"},
      {"=INDIRECT(\"nowhere!A1\")", "#REF!"},
      {"=ROW(D4)", "4"},
      {"=ROWS(A1:D5)", "5"},
      {"=COLUMN(D4)", "4"},
      {"=COLUMNS({1,2,3})", "3"},
      {"=ADDRESS(3,28)", "$AB$3"},
      {"=ADDRESS(3,2,4,TRUE,\"My Sheet\")", "'My Sheet'!B3"},
  });
}

// Lengths and positions count characters, not bytes: "héllo" has 5. FIND respects case and takes
// no wildcards, while SEARCH ignores case and accepts them, so "c?l" is found at position 3 of
// "Excel".
TEST(TextFunctions, ComputeAsExcelDoes) {
  // A result longer than the 32,767 characters a cell can hold is #VALUE!, whether it comes from
  // REPT or from joining 30,000 and 3,000 characters. TEXTJOIN drops the empty C3 when told to,
  // and otherwise keeps its place, which leaves the trailing "/" in "TRUE/3/". CHAR and CODE use
  // the Windows code page, where 128 is the euro sign, while UNICODE gives the code point.
  run_cases({
      {"=LEN(\"héllo\")", "5"},
      {"=LEFT(\"Excel\",2)", "Ex"},
      {"=LEFT(\"Excel\")", "E"},
      {"=LEFT(\"Excel\",-1)", "#VALUE!"},
      {"=RIGHT(\"Excel\",3)", "cel"},
      {"=MID(\"spreadsheet\",7,5)", "sheet"},
      {"=MID(\"abc\",0,1)", "#VALUE!"},
      {"=FIND(\"e\",\"Excel\")", "4"},
      {"=FIND(\"E\",\"excel\")", "#VALUE!"},
      {"=SEARCH(\"E\",\"excel\",2)", "4"},
      {"=SEARCH(\"c?l\",\"Excel\")", "3"},
      {"=SUBSTITUTE(\"a-b-c\",\"-\",\"+\")", "a+b+c"},
      {"=SUBSTITUTE(\"a-b-c\",\"-\",\"+\",2)", "a-b+c"},
      {"=REPLACE(\"abcdef\",2,3,\"X\")", "aXef"},
      {"=TRIM(\"  a   b  \")", "a b"},
      {"=UPPER(\"straße\")", "STRAßE"},
      {"=LOWER(\"ÄBC\")", "äbc"},
      {"=PROPER(\"hello wORLD o'neil\")", "Hello World O'Neil"},
      {"=TEXT(1234.5,\"#,##0.00\")", "1,234.50"},
      {"=TEXT(E1,\"yyyy-mm-dd\")", "2024-01-15"},
      {"=TEXT(\"abc\",\"@!\")", "abc!"},
      {"=VALUE(\"1,234.5\")", "1234.5"},
      {"=VALUE(\"12%\")", "0.12"},
      {"=VALUE(\"abc\")", "#VALUE!"},
      {"=CONCAT(A1:A3,\"-\",B1)", "123-apple"},
      {"=CONCATENATE(\"a\",1,TRUE)", "a1TRUE"},
      {"=TEXTJOIN(\", \",TRUE,B1:B3,C3)", "apple, Banana, cherry"},
      {"=TEXTJOIN(\"/\",FALSE,C1:C3)", "TRUE/3/"},
      {"=REPT(\"ab\",3)", "ababab"},
      {"=LEN(REPT(\"x\",40000))", "#VALUE!"},
      {"=LEN(REPT(\"x\",30000)&REPT(\"y\",3000))", "#VALUE!"},
      {"=EXACT(\"a\",\"A\")", "FALSE"},
      {"=CHAR(65)&CHAR(128)", "A€"},
      {"=CODE(\"€\")", "128"},
      {"=UNICODE(\"é\")", "233"},
      {"=CLEAN(CHAR(7)&\"x\")", "x"},
      {"=T(A1)&T(B1)", "apple"},
      {"=FIXED(1234.567,1)", "1,234.6"},
  });
}

// Dates are day counts that include 29 February 1900, a day that never was: it is 60, and 1 March
// is 61. Later serials depend on that extra day, so it must not be dropped.
TEST(DateFunctions, ComputeAsExcelDoes) {
  // A month of 14 runs on into February of the next year. A year of 24 is read as 1924. DATEDIF
  // with "md" counts from 15 February to 10 March 2024, 14 + 10 = 24 days in a leap year. January
  // 2024 has 23 working days, and a holiday on Monday the 15th leaves 22. 3 January 2021 is a
  // Sunday and still belongs to ISO week 53 of 2020. TODAY and NOW are compared with bounds only.
  run_cases({
      {"=DATE(2024,1,31)", "45322"},
      {"=DATE(2024,14,1)", "45689"},
      {"=DATE(1900,2,29)", "60"},
      {"=DATE(1900,3,1)", "61"},
      {"=DATE(24,1,1)", "8767"},
      {"=DATE(10000,1,1)", "#NUM!"},
      {"=TIME(12,30,0)", "0.520833333333333"},
      {"=YEAR(E1)&\"-\"&MONTH(E1)&\"-\"&DAY(E1)", "2024-1-15"},
      {"=YEAR(\"2024-03-01\")", "2024"},
      {"=YEAR(-1)", "#NUM!"},
      {"=HOUR(E2)&\":\"&MINUTE(E2)&\":\"&SECOND(E2)", "13:45:0"},
      {"=WEEKDAY(E1)", "2"},
      {"=WEEKDAY(E1,2)", "1"},
      {"=WEEKDAY(E1,3)", "0"},
      {"=WEEKDAY(60)", "4"},
      {"=EDATE(DATE(2024,1,31),1)=DATE(2024,2,29)", "TRUE"},
      {"=EOMONTH(DATE(2024,1,15),-1)=DATE(2023,12,31)", "TRUE"},
      {"=DATEDIF(DATE(2020,1,15),DATE(2024,3,10),\"y\")", "4"},
      {"=DATEDIF(DATE(2020,1,15),DATE(2024,3,10),\"m\")", "49"},
      {"=DATEDIF(DATE(2020,1,15),DATE(2024,3,10),\"md\")", "24"},
      {"=DATEDIF(DATE(2024,1,1),DATE(2023,1,1),\"d\")", "#NUM!"},
      {"=NETWORKDAYS(DATE(2024,1,1),DATE(2024,1,31))", "23"},
      {"=NETWORKDAYS(DATE(2024,1,1),DATE(2024,1,31),DATE(2024,1,15))", "22"},
      {"=WORKDAY(DATE(2024,1,5),1)=DATE(2024,1,8)", "TRUE"},
      {"=WORKDAY(DATE(2024,1,8),-1)=DATE(2024,1,5)", "TRUE"},
      {"=DAYS(DATE(2024,3,1),DATE(2024,2,1))", "29"},
      {"=ISOWEEKNUM(DATE(2021,1,3))", "53"},
      {"=DATEVALUE(\"2024-01-15\")=E1", "TRUE"},
      {"=TODAY()<=NOW()", "TRUE"},
      {"=TODAY()>DATE(2020,1,1)", "TRUE"},
  });
}

// The cells of column C tell apart kinds that look alike: C3 is empty but C5 holds 0, and C2 shows
// 3 but is a text.
TEST(InformationAndFinancialFunctions, ComputeAsExcelDoes) {
  // The type codes 1, 2, 4, 16 and 64 for number, text, logical, error and array are joined into
  // "1241664". ISERR leaves out #N/A, which ISERROR includes. Money paid out is negative, hence
  // the sign of PMT. NPV discounts its first value too: -9090.91 + 2479.34 + 3155.52 + 4644.49 =
  // 1188.44. IRR needs flows of both signs, so {1,2,3} gives #NUM!.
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

// Arrays given where a function takes a single value apply it element by element; the common idioms
// built on that must give the number the spreadsheet shows, never a different one.
TEST(ArrayLifting, FunctionsOfSingleValuesApplyElementByElement) {
  // COUNTIF with B1:B5 as its own criteria gives 2, 1, 1, 1, 2, which add up to 7.
  // CHOOSE({2,1},{1,2},{10,20}) pairs by position: 10 from the second list and 2 from the first,
  // 12 in all. In LOOKUP(2,1/(...)) each quotient is 1 or an error, so 2 is never found and the
  // last 1 wins, which gives the last matching row. COUNT drops the #N/A of the value 7 and leaves
  // 2.
  run_cases({
      {"=SUM(COUNTIF(B1:B5,{\"apple\",\"date\"}))", "3"},
      {"=SUMPRODUCT(COUNTIF(B1:B5,B1:B5))", "7"},
      {"=SUMPRODUCT(--ISNUMBER(MATCH(D1:D5,{10,30},0)))", "2"},
      {"=SUM(LARGE(A1:A5,{1,2}))", "9"},
      {"=SUM(SMALL(D1:D5,{1,2,3}))", "60"},
      {"=SUM(CHOOSE({1,2},10,20))", "30"},
      {"=SUM(CHOOSE({2,1},{1,2},{10,20}))", "12"},
      {"=SUM(SUMIF(B1:B5,{\"apple\",\"cherry\"},D1:D5))", "90"},
      {"=SUM(INDEX(D1:D5,{1,3}))", "40"},
      {"=SUMPRODUCT(LEN(B1:B5))", "26"},
      {"=SUMPRODUCT((B1:B5=\"apple\")*COUNTIF(B1:B5,B1:B5))", "4"},
      {"=LOOKUP(2,1/(B1:B5=\"apple\"),D1:D5)", "50"},
      {"=LOOKUP(2,1/(A1:A5<3),B1:B5)", "Banana"},
      {"=LOOKUP(2,1/(B1:B5=\"none\"),D1:D5)", "#N/A"},
      {"=INDEX(D1:D5,MATCH(1,INDEX((B1:B5=\"apple\")*(A1:A5>1),0),0))", "50"},
      {"=INDEX(B1:B5,MATCH(1,INDEX((D1:D5>15)*(D1:D5<35),0),0))", "Banana"},
      {"=SUMPRODUCT(SUMIFS(D1:D5,B1:B5,{\"apple\";\"date\"}))", "100"},
      {"=COUNT(MATCH({1,7,3},A1:A5,0))", "2"},
  });
}

// Halves such as 2.5 and 0.125 are exact in binary, so they test the rounding rule itself and not
// the error of a stored decimal.
TEST(ShownNumbers, RoundHalvesAwayFromZeroAndDropBinaryNoise) {
  // In doubles, 0.1+0.2-0.3 leaves about 5.6E-17, which must show as 0. The last case guards the
  // other side: 3-1E-14 is a real difference and must not be rounded up to 3. TEXT with an empty
  // format gives an empty text.
  run_cases({
      {"=TEXT(2.5,\"0\")", "3"},
      {"=TEXT(0.125,\"0.00\")", "0.13"},
      {"=TEXT(-0.125,\"0.00\")", "-0.13"},
      {"=TEXT(5,\"\")", ""},
      {"=TEXT(1.5,\"@\")", "1.5"},
      {"=FIXED(2.5,0)", "3"},
      {"=FIXED(0.125,2)", "0.13"},
      {"=FIXED(1234.5,0,TRUE)", "1235"},
      {"=0.1+0.2-0.3", "0"},
      {"=1-0.9-0.1", "0"},
      {"=0.1+0.2", "0.3"},
      {"=1E+20+1-1E+20", "0"},
      {"=3-1E-14", "2.99999999999999"},
  });
}

// H1 the number 5, H2 the text "5", H3 a formula's empty text, H4 empty, H5 "x".
const std::vector<CellInput> empties_and_fives{{"H1", "5"}, {"H2", "'5"}, {"H3", "=\"\""}, {"H5", "x"}};

// SUMIF with "<>5" also accepts empty cells, so it takes the path of for_each_match() that tries
// each position of the used part.
TEST(Criteria, TellEmptyCellsFromEmptyTextsAndNumbersFromTheirTexts) {
  // "=" finds only H4, while "" finds H3 and H4. "=5" finds the number and the text alike, so
  // "<>5" must leave out both and keep H3 to H5, whose partners in column A add up to 3 + 4 + 5 =
  // 12. In the COUNTIFS case, "<>" drops the empty H4 and ">1" drops row 1, which leaves three
  // rows.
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

// A reference to an empty cell is an argument that was given, with the value 0, FALSE or empty
// text. An argument left out takes the function's default instead. LEFT shows the difference: no
// characters with H4, one character without it.
TEST(OptionalArguments, AnEmptyCellIsZeroNotLeftOut) {
  // A 0 from H4 makes MATCH and VLOOKUP search exactly, so 2.5 is not found. ERF(1,H4) integrates
  // from 1 back to 0 and so is negative. The rule also holds inside arrays: F3 is 100 and F4 is
  // empty, so LEFT keeps all 5 letters of "apple" and none of "Banana".
  run_cases(
      {
          {"=LEFT(\"abc\",H4)", ""},
          {"=RIGHT(\"abc\",H4)", ""},
          {"=LEFT(\"abc\")", "a"},
          {"=FIND(\"b\",\"abc\",H4)", "#VALUE!"},
          {"=TRUNC(1.9,H4)", "1"},
          {"=MATCH(2,A1:A5,H4)", "2"},
          {"=VLOOKUP(2.5,A1:D5,4,H4)", "#N/A"},
          {"=SUMPRODUCT(LEN(LEFT(B1:B2,F3:F4)))", "5"},
          {"=ROMAN(499,H4)", "CDXCIX"},
          {"=ADDRESS(2,3,1,TRUE,H4)", "$C$2"},
          {"=ADDRESS(2,3,4,FALSE,\"\")", "R[2]C[3]"},
          {"=ROUND(ERF(1,H4),6)", "-0.842701"},
          {"=LOG(100,H4)", "#NUM!"},
          {"=FIXED(1234.567,H4)", "1,235"},
      },
      empties_and_fives);
}

// The two sides of SWITCH treat an empty cell differently, so the order of the comparison matters
// and the arguments cannot be swapped.
TEST(LogicalFunctions, SwitchReadsAnEmptyCellAsEmptyText) {
  // As the value to switch on, the empty H4 equals an empty text or another empty cell such as I9,
  // but not 0 or FALSE. As a case to compare with, it equals 0, an empty text and FALSE, yet
  // neither 1 nor "a".
  run_cases(
      {
          {"=SWITCH(H4,\"\",\"empty\",\"other\")", "empty"},
          {"=SWITCH(H4,0,\"zero\",\"other\")", "other"},
          {"=SWITCH(H4,FALSE,\"false\",\"other\")", "other"},
          {"=SWITCH(H4,H3,\"same\",\"other\")", "same"},
          {"=SWITCH(H4,I9,\"same\",\"other\")", "same"},
          {"=SWITCH(H4,1,\"one\")", "#N/A"},
          {"=SWITCH(0,H4,\"zero\",\"other\")", "zero"},
          {"=SWITCH(\"\",H4,\"empty\",\"other\")", "empty"},
          {"=SWITCH(FALSE,H4,\"false\",\"other\")", "false"},
          {"=SWITCH(1,H4,\"one\",\"other\")", "other"},
          {"=SWITCH(\"a\",H4,\"a\",\"other\")", "other"},
      },
      empties_and_fives);
}

// H3 holds an empty text and H4 nothing at all, so the ranges offer both kinds of emptiness, and
// neither may be taken as a match.
TEST(Lookups, AnEmptyLookupValueMatchesNoEmptyCell) {
  // The COUNTIF case rests on Criterion reading a blank criterion as the number 0, and no cell in
  // H1:H5 holds 0.
  run_cases(
      {
          {"=MATCH(H4,H1:H5,0)", "#N/A"},
          {"=MATCH(H4,H1:H5)", "#N/A"},
          {"=VLOOKUP(H4,H3:H5,1,FALSE)", "#N/A"},
          {"=XLOOKUP(H4,H3:H5,H3:H5)", "#N/A"},
          {"=XMATCH(H4,H3:H5)", "#N/A"},
          {"=COUNTIF(H1:H5,H4)", "0"},
      },
      empties_and_fives);
}

// Arguments of any size answer at once, and the smaller faults of single functions stay mended.
TEST(FunctionEdges, HugeArgumentsAndSmallerFaults) {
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

// Arguments at the ends of what a function takes: dates past the calendar, numbers near the largest
// double, texts that grow when their case is folded, places and code points that do not exist.
TEST(FunctionEdges, ArgumentsAtTheEndsOfTheirRange) {
  // Serial 2958465 is the last day of 9999, so calendar formats refuse 2958466, but elapsed time
  // goes on: 123456789 days are 2962962936 hours, more than a signed 32-bit integer holds.
  // Rounding 1E+308 must not overflow while scaling. Positions from SEARCH refer to the text as
  // written, although "İ" and "ß" grow when folded. The surrogates 55357 and 57343 are not
  // characters of their own.
  run_cases({
      {"=TEXT(-1,\"yyyy-mm-dd\")", "#VALUE!"},
      {"=TEXT(-0.25,\"h:mm\")", "#VALUE!"},
      {"=TEXT(2958465.5,\"yyyy-mm-dd\")", "9999-12-31"},
      {"=TEXT(2958465.75,\"yyyy-mm-dd hh:mm\")", "9999-12-31 18:00"},
      {"=TEXT(2958466,\"d mmm yyyy\")", "#VALUE!"},
      {"=TEXT(123456789,\"[h]:mm\")", "2962962936:00"},
      {"=TEXT(2958466.25,\"[mm]:ss\")", "4260191400:00"},
      {"=TEXT(0.5,\"[h]:mm\")", "12:00"},
      {"=ROUND(1E+308,2)", "1E+308"},
      {"=ROUNDUP(-1E+308,5)", "-1E+308"},
      {"=ROUNDDOWN(1.7E+308,1)", "1.7E+308"},
      {"=SEARCH(\"s\",\"İstanbul\")", "2"},
      {"=SEARCH(\"?\",\"İı\",3)", "#VALUE!"},
      {"=SEARCH(\"?\",\"İı\",2)", "2"},
      {"=SEARCH(\"b*\",\"ßab\")", "3"},
      {"=SEARCH(\"A\",\"ßİa\",2)", "3"},
      {"=SEARCH(\"?a\",\"İa\")", "1"},
      {"=MATCH(\"?lan\",{\"x\",\"élan\"},0)", "2"},
      {"=SMALL(A1:A5,0.5)", "#NUM!"},
      {"=LARGE(A1:A5,0.999)", "#NUM!"},
      {"=SMALL(A1:A5,1.5)", "2"},
      {"=UNICHAR(55357)", "#N/A"},
      {"=UNICHAR(57343)", "#N/A"},
      {"=UNICHAR(0)", "#VALUE!"},
      {"=UNICHAR(1E+20)", "#VALUE!"},
      {"=UNICHAR(128512)", "😀"},
  });
}

// An angle keeps its sine as far as 2^64 radians; past that it is refused.
TEST(FunctionEdges, AnglesPastATurnUpTo2To64) {
  // The limit in angle_too_large() is inclusive, so 2^64 itself has a sine, and the next larger
  // double, 2^64 * (1 + 2^-52), is refused. The negative angles check that both ends are tested.
  // For complex numbers the same limit applies to the real part, as IMSIN and IMCOT show.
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

// DATEVALUE keeps the day and drops the time, TIMEVALUE does the reverse, and each gives #VALUE!
// when its own part is absent from the text.
TEST(DateFunctions, DatesAndTimesWrittenOutAsText) {
  // A month without a day means its first day, 45292 for January 2024. 18:00:30 is 18 * 3600 + 30
  // = 64830 seconds, and multiplying by 86400 makes the fraction a whole number to compare.
  // Invalid dates, such as 29 February 2023, are refused rather than carried into the next month,
  // as is a day before the calendar starts. Arithmetic on a text reads it the same way, which
  // gives 45307.
  run_cases({
      {"=DATEVALUE(\"Jan 15, 2024\")", "45306"},
      {"=DATEVALUE(\"January 2024\")", "45292"},
      {"=DATEVALUE(\"Monday, January 15, 2024\")", "45306"},
      {"=DATEVALUE(\"Mon Jan 15 2024\")", "45306"},
      {"=DATEVALUE(\"Jan. 15, 2024\")", "45306"},
      {"=DATEVALUE(\"Jan  15, 2024\")", "45306"},
      {"=DATEVALUE(\"Jan 15, 2024 6:30 PM\")", "45306"},
      {"=DATEVALUE(\"2024-01-15T18:00\")", "45306"},
      {"=TIMEVALUE(\"6 AM\")", "0.25"},
      {"=TIMEVALUE(\"6pm\")", "0.75"},
      {"=TIMEVALUE(\"12 AM\")", "0"},
      {"=TIMEVALUE(\"0 AM\")", "0"},
      {"=TIMEVALUE(\"2024-01-15T18:00:30\")*86400", "64830"},
      {"=VALUE(\"Monday, January 15, 2024 6:00 PM\")", "45306.75"},
      {"=\"Jan. 15, 2024\"+1", "45307"},
      {"=DATEVALUE(\"6 AM\")", "#VALUE!"},
      {"=DATEVALUE(\"18:00\")", "#VALUE!"},
      {"=DATEVALUE(\"45306\")", "#VALUE!"},
      {"=TIMEVALUE(\"Jan 15, 2024\")", "#VALUE!"},
      {"=TIMEVALUE(\"13 PM\")", "#VALUE!"},
      {"=DATEVALUE(\"Feb 29, 2023\")", "#VALUE!"},
      {"=DATEVALUE(\"Dec 31, 1899\")", "#VALUE!"},
      {"=VALUE(\"Dec 31, 1899\")", "#VALUE!"},
      {"=VALUE(\"Jan 15th, 2024\")", "#VALUE!"},
      {"=VALUE(\"Someday, Jan 15, 2024\")", "#VALUE!"},
  });
}

// Newton's method walks about (1 + r) / n per step from a far guess, so it needs room to arrive.
TEST(FinancialFunctions, RateSolversSettleFromFarGuesses) {
  // Sixty payments of 1000 exactly repay 60000, so the true rate is 0 although the search starts
  // at a guess of 10, which means 1000%. With 1199.99 instead of 1200 the rate is tiny, about 0.01
  // / 7800, and is scaled by 1E+6 before rounding so that its digits survive. The negative guesses
  // at the end must give #NUM!.
  run_cases({
      {"=ROUND(RATE(60,-1000,60000,0,0,10),9)", "0"},
      {"=ROUND(RATE(60,-1000,60000,0,0,5),9)", "0"},
      {"=ROUND(RATE(48,-200,9600,0,1,10),9)", "0"},
      {"=ROUND(RATE(12,-100,1199.99,0,0,10)*1E+6,6)", "1.282059"},
      {"=ROUND(IRR({-100,30,40,50},10),9)", "0.088963395"},
      {"=ROUND(IRR({-1000,500,500},1),9)", "0"},
      {"=ROUND(XIRR({-1000,1000},{45000,45365},10),9)", "0"},
      {"=RATE(12,-100,1200,0,0,-1)", "#NUM!"},
      {"=RATE(12,-100,1200,0,0,-0.5)", "#NUM!"},
  });
}

// A union needs its own parentheses inside a call, since the comma would otherwise separate two
// arguments. A space between two ranges is the intersection.
TEST(ReferenceOperators, UnionsAndIntersectionsAreReferences) {
  // SUM over the union adds 1 + 2 + 4 = 7. A1:A3 and A2:D2 meet in A2 alone, and ranges that do
  // not meet give #NULL!. The fourth argument of INDEX picks the area, the first by default, and
  // an area that does not exist is #REF!. A union cannot be shown as one value, so by itself it
  // gives #VALUE!.
  run_cases({
      {"=SUM((A1:A2,A4))", "7"},
      {"=COUNT((A1:A2,D1:D3))", "5"},
      {"=MAX((A1:A2,D1:D2))", "20"},
      {"=AREAS((A1:A2,A4,B1))", "3"},
      {"=AREAS(A1:B2)", "1"},
      {"=AREAS(A1:B2 B2)", "1"},
      {"=ISREF((A1,A2))", "TRUE"},
      {"=ISREF(A1:A3 A2:B2)", "TRUE"},
      {"=ISREF(1)", "FALSE"},
      {"=SUM(A1:A3 A2:D2)", "2"},
      {"=D1:D5 D3", "30"},
      {"=A1:A3 C1:C3", "#NULL!"},
      {"=INDEX((A1:A5,D1:D5),2,1,2)", "20"},
      {"=INDEX((A1:A5,D1:D5),2,1)", "2"},
      {"=INDEX((A1:A5,D1:D5),2,1,3)", "#REF!"},
      {"=(A1,A2)", "#VALUE!"},
      {"=VLOOKUP(1,(A1:A2,D1:D2),1)", "#N/IMPL"},
  });
}

// Expected values below are published examples of these functions or worked out by hand; results
// with long fractions are rounded in the formula so that only the digits that matter are compared.
TEST(DateFunctions, WeeksYearFractionsAndWorkingDays) {
  // 7 January 2024 is a Sunday: week 2 if weeks start on Sunday, week 1 if on Monday. From 1
  // January to 1 July 2024 there are 182 days, so YEARFRAC gives 182/366, 182/360 or 182/365 by
  // its basis. Over 2022 to 2024 the year length is averaged: 912 / 365.333 = 2.49635. In a
  // weekend text the first digit is Monday and 1 marks a day off; seven ones leave no working day
  // and give #VALUE!. Two holidays move 45432 to 45434.
  run_cases({
      {"=WEEKNUM(DATE(2024,1,1))", "1"},
      {"=WEEKNUM(DATE(2024,12,31))", "53"},
      {"=WEEKNUM(DATE(2024,1,7))", "2"},
      {"=WEEKNUM(DATE(2024,1,7),2)", "1"},
      {"=WEEKNUM(DATE(2021,1,3),21)", "53"},
      {"=WEEKNUM(DATE(2024,1,7),5)", "#NUM!"},
      {"=DAYS360(DATE(2024,1,30),DATE(2024,2,29))", "29"},
      {"=DAYS360(DATE(2024,1,31),DATE(2024,3,31))", "60"},
      {"=DAYS360(DATE(2024,2,29),DATE(2024,3,31))", "30"},
      {"=DAYS360(DATE(2024,1,31),DATE(2024,3,31),TRUE)", "60"},
      {"=YEARFRAC(DATE(2024,1,1),DATE(2024,7,1))", "0.5"},
      {"=YEARFRAC(DATE(2024,1,1),DATE(2024,7,1),1)", "0.497267759562842"},
      {"=YEARFRAC(DATE(2023,1,1),DATE(2024,1,1),1)", "1"},
      {"=YEARFRAC(DATE(2022,1,1),DATE(2024,7,1),1)", "2.4963503649635"},
      {"=YEARFRAC(DATE(2024,7,1),DATE(2024,1,1),2)", "0.505555555555556"},
      {"=YEARFRAC(DATE(2024,1,1),DATE(2024,7,1),3)", "0.498630136986301"},
      {"=YEARFRAC(DATE(2024,1,1),DATE(2024,7,1),5)", "#NUM!"},
      {"=NETWORKDAYS(DATE(2024,1,1),DATE(2024,1,31))", "23"},
      {"=NETWORKDAYS(DATE(2024,1,31),DATE(2024,1,1))", "-23"},
      {"=NETWORKDAYS(DATE(2024,1,1),DATE(2024,1,31),DATE(2024,1,1))", "22"},
      {"=NETWORKDAYS.INTL(DATE(2024,1,1),DATE(2024,1,31),11)", "27"},
      {"=NETWORKDAYS.INTL(DATE(2024,1,1),DATE(2024,1,31),\"0000110\")", "23"},
      {"=NETWORKDAYS.INTL(DATE(2024,1,1),DATE(2024,1,31),\"1111111\")", "#VALUE!"},
      {"=NETWORKDAYS(1,2958465)>2000000", "TRUE"},
      {"=WORKDAY(DATE(2024,1,1),10)", "45306"},
      {"=WORKDAY(DATE(2024,1,1),100)", "45432"},
      {"=WORKDAY(DATE(2024,1,1),100,{45306,45307})", "45434"},
      {"=WORKDAY(DATE(2024,1,1),-1)", "45289"},
      {"=WORKDAY.INTL(DATE(2024,1,1),1,7)", "45293"},
      {"=WORKDAY(DATE(2024,1,1),1E+9)", "#NUM!"},
  });
}

// The depreciation functions differ in how they reach the salvage value, and the cases cover
// first, middle and last periods. A period of 1E+15 must be refused at once, not walked towards.
TEST(FinancialFunctions, DepreciationRatesAndDatedCashFlows) {
  // SYD gives 22500 * 10/55 in the first year. DB rounds its rate to 0.319, and seven months of it
  // make 1000000 * 0.319 * 7/12 = 186083.33. In its tenth year DDB stops at the salvage value:
  // 322.12 is left, so only 22.12 may be written off. EFFECT and NOMINAL undo each other. The
  // first month's interest is 125000 * 0.0075 = 937.5. XIRR needs flows of both signs.
  run_cases({
      {"=SLN(30000,7500,10)", "2250"},
      {"=SYD(30000,7500,10,1)", "4090.90909090909"},
      {"=ROUND(DB(1000000,100000,6,1,7),2)", "186083.33"},
      {"=ROUND(DB(1000000,100000,6,2,7),2)", "259639.42"},
      {"=ROUND(DB(1000000,100000,6,7,7),2)", "15845.1"},
      {"=DB(1000000,100000,6,1E+15,7)", "#NUM!"},
      {"=ROUND(DDB(2400,300,3650,1),2)", "1.32"},
      {"=DDB(2400,300,10,1)", "480"},
      {"=ROUND(DDB(2400,300,10,10),4)", "22.1225"},
      {"=VDB(2400,300,10,0,1)", "480"},
      {"=ROUND(VDB(2400,300,120,6,18),2)", "396.31"},
      {"=VDB(2400,300,10,0,0.875)", "#N/IMPL"},
      {"=ROUND(MIRR({-120000,39000,30000,21000,37000,46000},0.1,0.12),6)", "0.126094"},
      {"=ROUND(EFFECT(0.0525,4),6)", "0.053543"},
      {"=ROUND(NOMINAL(0.053543,4),6)", "0.0525"},
      {"=ROUND(CUMIPMT(0.09/12,360,125000,13,24,0),2)", "-11135.23"},
      {"=CUMIPMT(0.09/12,360,125000,1,1,0)", "-937.5"},
      {"=ROUND(CUMPRINC(0.09/12,360,125000,13,24,0),2)", "-934.11"},
      {"=CUMPRINC(0.09/12,360,125000,0,1,0)", "#NUM!"},
      {"=ROUND(XNPV(0.09,{-10000,2750,4250,3250,2750},{39448,39508,39751,39859,39904}),2)", "2086.65"},
      {"=ROUND(XIRR({-10000,2750,4250,3250,2750},{39448,39508,39751,39859,39904}),6)", "0.373363"},
      {"=XIRR({10,20},{39448,39508})", "#NUM!"},
  });
}

// Many cases come in pairs that check each other: a distribution with its inverse, a left tail
// with its right tail, and an older name such as NORMDIST with its newer form.
TEST(StatisticalFunctions, DistributionsAgreeWithPublishedValues) {
  // BINOM.DIST(6,10,0.5,FALSE) is 210/1024, and the cumulative form is 848/1024. A density may
  // exceed 1, as 10 * e^-2 = 1.3534 does for EXPON.DIST. The case with 1E+9 trials must not add up
  // its terms one by one. T.DIST.2T is twice T.DIST.RT. A spread of 0, zero degrees of freedom,
  // the pole of GAMMA at -1 and a probability of 1 in NORMSINV have no finite answer and give
  // #NUM!.
  run_cases({
      {"=ROUND(NORM.DIST(42,40,1.5,TRUE),7)", "0.9087888"},
      {"=ROUND(NORM.DIST(42,40,1.5,FALSE),8)", "0.10934005"},
      {"=ROUND(NORMDIST(42,40,1.5,TRUE),7)", "0.9087888"},
      {"=ROUND(NORM.S.DIST(1.333333,TRUE),7)", "0.9087887"},
      {"=NORMSDIST(0)", "0.5"},
      {"=ROUND(NORM.INV(0.908789,40,1.5),5)", "42"},
      {"=ROUND(NORM.S.INV(0.975),9)", "1.959963985"},
      {"=NORMSINV(1)", "#NUM!"},
      {"=NORM.DIST(1,0,0,TRUE)", "#NUM!"},
      {"=ROUND(EXPON.DIST(0.2,10,TRUE),9)", "0.864664717"},
      {"=ROUND(EXPON.DIST(0.2,10,FALSE),9)", "1.353352832"},
      {"=ROUND(POISSON.DIST(2,5,FALSE),9)", "0.084224337"},
      {"=ROUND(POISSON.DIST(2,5,TRUE),9)", "0.124652019"},
      {"=BINOM.DIST(6,10,0.5,FALSE)", "0.205078125"},
      {"=BINOM.DIST(6,10,0.5,TRUE)", "0.828125"},
      {"=ROUND(BINOM.DIST(5E+8,1E+9,0.5,TRUE),6)", "0.500013"},
      {"=ROUND(GAMMA.DIST(10.00001131,9,2,FALSE),6)", "0.032639"},
      {"=ROUND(GAMMA.DIST(10.00001131,9,2,TRUE),6)", "0.068094"},
      {"=ROUND(GAMMA.INV(0.068094,9,2),4)", "10"},
      {"=ROUND(GAMMA(2.5),9)", "1.329340388"},
      {"=GAMMA(-1)", "#NUM!"},
      {"=ROUND(GAMMALN(4),9)", "1.791759469"},
      {"=ROUND(LOGNORM.DIST(4,3.5,1.2,TRUE),7)", "0.0390836"},
      {"=ROUND(LOGNORM.INV(0.039084,3.5,1.2),4)", "4"},
      {"=ROUND(T.DIST(60,1,TRUE),8)", "0.99469533"},
      {"=ROUND(T.DIST(8,3,FALSE),8)", "0.00073691"},
      {"=ROUND(T.DIST.2T(1.959999998,60),6)", "0.054645"},
      {"=ROUND(T.DIST.RT(1.959999998,60),6)", "0.027322"},
      {"=ROUND(TDIST(1.959999998,60,2),6)", "0.054645"},
      {"=ROUND(T.INV(0.75,2),7)", "0.8164966"},
      {"=ROUND(T.INV.2T(0.546449,60),6)", "0.606533"},
      {"=ROUND(CHISQ.DIST(0.5,1,TRUE),8)", "0.52049988"},
      {"=ROUND(CHISQ.DIST(2,3,FALSE),8)", "0.20755375"},
      {"=ROUND(CHISQ.DIST.RT(18.307,10),7)", "0.0500006"},
      {"=ROUND(CHISQ.INV(0.93,1),8)", "3.28302029"},
      {"=ROUND(CHISQ.INV.RT(0.050001,10),6)", "18.306973"},
      {"=ROUND(F.DIST(15.2069,6,4,TRUE),6)", "0.99"},
      {"=ROUND(F.DIST(15.2069,6,4,FALSE),7)", "0.0012238"},
      {"=ROUND(F.DIST.RT(15.2069,6,4),6)", "0.01"},
      {"=ROUND(F.INV(0.01,6,4),8)", "0.10930991"},
      {"=ROUND(F.INV.RT(0.01,6,4),5)", "15.20686"},
      {"=ROUND(CONFIDENCE.NORM(0.05,2.5,50),9)", "0.692951912"},
      {"=ROUND(CONFIDENCE.T(0.05,1,50),9)", "0.284196855"},
      {"=STANDARDIZE(42,40,1.5)", "1.33333333333333"},
      {"=T.DIST(1,0,TRUE)", "#NUM!"},
  });
}

// Paired arguments must have the same size, or the result is #N/A. The exclusive forms work with n
// + 1 in place of n - 1, so they cannot reach probabilities near 0 or 1.
TEST(StatisticalFunctions, MomentsRanksRegressionAndFrequencies) {
  // TRIMMEAN takes 20% of 11 values, 2.2, down to the even number 2 and drops one value at each
  // end: 34 / 9 = 3.7778. FREQUENCY returns one count more than there are bins, here 1, 2, 4 and
  // 2, and gives the counts in the order in which the bins were written, so with 89 first the 4
  // comes first. In MODE.MULT both 2 and 3 occur three times, and their sum is 5.
  run_cases({
      {"=DEVSQ(A1:A5)", "10"},
      {"=AVEDEV(A1:A5)", "1.2"},
      {"=ROUND(SKEW(3,4,5,2,3,4,5,6,4,7),6)", "0.359543"},
      {"=ROUND(KURT(3,4,5,2,3,4,5,6,4,7),9)", "-0.151799637"},
      {"=ROUND(HARMEAN(4,5,8,7,11,4,3),9)", "5.028375962"},
      {"=ROUND(TRIMMEAN({4,5,6,7,2,3,4,5,1,2,3},0.2),9)", "3.777777778"},
      {"=ROUND(SLOPE({2,3,9,1,8,7,5},{6,5,11,7,5,4,4}),6)", "0.305556"},
      {"=ROUND(INTERCEPT({2,3,9,1,8},{6,5,11,7,5}),7)", "0.0483871"},
      {"=ROUND(INTERCEPT({2,3,9,1,8,7,5},{6,5,11,7,5,4,4}),7)", "3.1666667"},
      {"=ROUND(STEYX({2,3,9,1,8,7,5},{6,5,11,7,5,4,4}),6)", "3.305719"},
      {"=ROUND(RSQ({2,3,9,1,8,7,5},{6,5,11,7,5,4,4}),5)", "0.05795"},
      {"=ROUND(PEARSON({9,7,5,3,1},{10,6,1,5,3}),6)", "0.699379"},
      {"=CORREL(A1:A5,D1:D5)", "1"},
      {"=CORREL(A1:A5,D1:D4)", "#N/A"},
      {"=ROUND(FORECAST(30,{6,7,9,15,21},{20,28,31,38,40}),6)", "10.607253"},
      {"=COVARIANCE.P({3,2,4,5,6},{9,7,12,15,17})", "5.2"},
      {"=ROUND(COVARIANCE.S({2,4,8},{5,11,12}),9)", "9.666666667"},
      {"=PERCENTRANK({13,12,11,8,4,3,2,1,1,1},2)", "0.333"},
      {"=PERCENTRANK.EXC({1,2,3,6,6,6,7,8,9},7)", "0.7"},
      {"=PERCENTRANK({1,2,3},5)", "#N/A"},
      {"=PERCENTILE.EXC({1,2,3,6,6,6,7,8,9},0.25)", "2.5"},
      {"=PERCENTILE.EXC({1,2,3},0.1)", "#NUM!"},
      {"=QUARTILE.EXC({6,7,15,36,39,40,41,42,43,47,49},1)", "15"},
      {"=SUM(FREQUENCY({79,85,78,85,50,81,95,88,97},{70,79,89}))", "9"},
      {"=ROWS(FREQUENCY({79,85,78,85,50,81,95,88,97},{70,79,89}))", "4"},
      {"=INDEX(FREQUENCY({79,85,78,85,50,81,95,88,97},{70,79,89}),3)", "4"},
      {"=INDEX(FREQUENCY({79,85,78,85,50,81,95,88,97},{89,70,79}),1)", "4"},
      {"=SUM(MODE.MULT({1,2,3,4,3,2,1,2,3}))", "5"},
  });
}

// Negative numbers are written in ten digits of two's complement, so DEC2BIN(-100) is 1024 - 100 =
// 924 in binary, and 512 is just outside the range. A width too small for the digits is #NUM!, not
// a shortened text.
TEST(ConversionAndMatrixFunctions, ComputeAsPublished) {
  // "zap" in base 36 is 35 * 1296 + 10 * 36 + 25 = 45745. MMULT doubles its first matrix here, so
  // the entries 2, 6, 14 and 4 add up to 26. The matrix {1,2;2,4} has determinant 0 and no
  // inverse. MDETERM takes square matrices only, and MMULT needs as many columns on the left as
  // there are rows on the right.
  run_cases({
      {"=DEC2BIN(9,4)", "1001"},
      {"=DEC2BIN(-100)", "1110011100"},
      {"=DEC2BIN(512)", "#NUM!"},
      {"=DEC2HEX(100,4)", "0064"},
      {"=DEC2HEX(-54)", "FFFFFFFFCA"},
      {"=DEC2OCT(58,3)", "072"},
      {"=DEC2OCT(58,1)", "#NUM!"},
      {"=BIN2DEC(1100100)", "100"},
      {"=BIN2DEC(\"1111111111\")", "-1"},
      {"=BIN2DEC(102)", "#NUM!"},
      {"=HEX2DEC(\"FFFFFFFF5B\")", "-165"},
      {"=HEX2DEC(\"a5\")", "165"},
      {"=OCT2DEC(54)", "44"},
      {"=BIN2HEX(11111011,4)", "00FB"},
      {"=HEX2BIN(\"F\",8)", "00001111"},
      {"=BASE(7,2)", "111"},
      {"=BASE(100,16,4)", "0064"},
      {"=DECIMAL(\"FF\",16)", "255"},
      {"=DECIMAL(\"zap\",36)", "45745"},
      {"=ROMAN(499)", "CDXCIX"},
      {"=ROMAN(1999)", "MCMXCIX"},
      {"=ROMAN(499,1)", "#N/IMPL"},
      {"=ROMAN(4000)", "#VALUE!"},
      {"=ARABIC(\"MCMXCIX\")", "1999"},
      {"=ARABIC(\"-iv\")", "-4"},
      {"=MDETERM({3,6,1;1,1,0;3,10,2})", "1"},
      {"=MDETERM({1,3,8,5;1,3,6,1;1,1,1,0;7,3,10,2})", "88"},
      {"=MDETERM({1,2;3,4;5,6})", "#VALUE!"},
      {"=SUM(MMULT({1,3;7,2},{2,0;0,2}))", "26"},
      {"=INDEX(MMULT({1,3;7,2},{2,0;0,2}),2,1)", "14"},
      {"=MMULT({1,2},{1,2})", "#VALUE!"},
      {"=INDEX(MINVERSE({4,-1;2,0}),1,2)", "0.5"},
      {"=INDEX(MINVERSE({4,-1;2,0}),2,2)", "2"},
      {"=MINVERSE({1,2;2,4})", "#NUM!"},
  });
}

// The first argument chooses the function and the second what to leave out: 6 leaves out errors, 0
// leaves out nested totals, and 4 leaves out nothing.
TEST(AggregateFunction, LeavesOutErrorsAndNestedTotalsAsItsOptionSays) {
  // H1:H3 holds 5, an error and 7, so option 6 gives 12. Dividing A1:A5 by the test for "apple"
  // leaves 1 and 5 among errors, and the second smallest is 5. I2 is itself an AGGREGATE of I1, so
  // I1:I2 gives 10 without it and 20 with it. From function 14 on another argument is needed, and
  // leaving it out is #VALUE!.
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

// y = {2,4,5,4,5} over x = 1..5: slope 0.6, intercept 2.2, residual sum of squares 2.4 on 3 degrees of
// freedom, worked out by hand. L1:L5 = 1 + 2 J + 3 K exactly.
TEST(RegressionFunctions, FitByLeastSquares) {
  // The products of the deviations add up to 6 and the squares of x to 10, so the slope is 6/10
  // and the intercept 4 - 0.6 * 3 = 2.2. F is 3.6 / (2.4 / 3) = 4.5. Forced through the origin the
  // slope is 66/55 = 1.2, so TREND gives 7.2 at 6. For the second set, {10,10} gives 1 + 20 + 30 =
  // 51. M1:M5 holds powers of 2, so GROWTH continues to 64. A y of 0 has no logarithm and makes
  // GROWTH fail with #NUM!.
  run_cases(
      {
          {"=INDEX(LINEST(H1:H5,A1:A5),1)", "0.6"},
          {"=INDEX(LINEST(H1:H5,A1:A5),2)", "2.2"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),2,1)", "0.282842712474619"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),2,2)", "0.938083151964686"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),3,1)", "0.6"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),3,2)", "0.894427190999916"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),4,1)", "4.5"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),4,2)", "3"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),5,1)", "3.6"},
          {"=INDEX(LINEST(H1:H5,A1:A5,TRUE,TRUE),5,2)", "2.4"},
          {"=INDEX(LINEST(L1:L5,J1:K5,TRUE,TRUE),3,3)", "#N/A"},
          {"=INDEX(LINEST(H1:H5,A1:A5,FALSE),1)", "1.2"},
          {"=INDEX(LINEST(H1:H5,A1:A5,FALSE),2)", "0"},
          {"=ROUND(INDEX(LINEST(L1:L5,J1:K5),1,1),9)", "3"},  // the last variable comes first
          {"=ROUND(INDEX(LINEST(L1:L5,J1:K5),1,2),9)", "2"},
          {"=ROUND(INDEX(LINEST(L1:L5,J1:K5),1,3),9)", "1"},
          {"=TREND(H1:H5,A1:A5,6)", "5.8"},
          {"=TREND(H1:H5,A1:A5,6,FALSE)", "7.2"},
          {"=SUM(TREND(H1:H5,A1:A5))", "20"},
          {"=ROUND(TREND(L1:L5,J1:K5,{10,10}),9)", "51"},
          {"=ROUND(GROWTH(M1:M5,A1:A5,6),9)", "64"},
          {"=ROUND(INDEX(LOGEST(M1:M5,A1:A5),1),9)", "2"},
          {"=ROUND(INDEX(LOGEST(M1:M5,A1:A5),2),9)", "1"},
          {"=LINEST(D1:D4,A1:A5)", "#REF!"},
          {"=LINEST(B1:B5)", "#VALUE!"},
          {"=TREND(H1:H5,{1,2,3,4,5})", "#REF!"},  // a column of y against a row of x
          {"=GROWTH({1;0;2},{1;2;3},1)", "#NUM!"},
          {"=LINEST(D1:D3,{1;1;1})", "#N/IMPL"},  // constant x: the fit is not unique
      },
      {{"H1", "2"}, {"H2", "4"}, {"H3", "5"},  {"H4", "4"}, {"H5", "5"},  {"J1", "1"},  {"J2", "2"},
       {"J3", "3"}, {"J4", "4"}, {"J5", "5"},  {"K1", "0"}, {"K2", "1"},  {"K3", "0"},  {"K4", "2"},
       {"K5", "1"}, {"L1", "3"}, {"L2", "8"},  {"L3", "7"}, {"L4", "15"}, {"L5", "14"}, {"M1", "2"},
       {"M2", "4"}, {"M3", "8"}, {"M4", "16"}, {"M5", "32"}});
}

// A unit name is tried as a whole before it is split into a prefix and a unit; "mi" and "km2" show
// why both steps matter. Names respect case, so "FT" is unknown.
TEST(UnitConversion, ConvertsWithinAQuantityOnly) {
  // A kibyte is 1024 * 8 = 8192 bits, and a kibit is 1024/1000 of a kbit. Feet and seconds measure
  // different things and give #N/A, as does a prefix on a unit that takes none, such as "kmi". A
  // unit that is known but not worked out answers #N/IMPL, which keeps it apart from a misspelled
  // one.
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

// Each array is checked through INDEX, SUM, ROWS or TEXTJOIN, because a case can compare only the
// one value that its cell shows.
TEST(DynamicArrayFunctions, FilterSortAndPickOutRows) {
  // SORT puts numbers before texts and texts before logicals, and a descending sort turns that
  // whole order round. SEQUENCE(4,3,2,5) has twelve terms from 2 in steps of 5, 24 + 5 * 66 = 354.
  // An empty result is #CALC! unless FILTER is given a replacement, while a negative size is
  // #VALUE!. UNIQUE with TRUE as its third argument keeps the three words that occur once. The
  // random arrays are checked by size and bounds.
  run_cases({
      {"=SUM(FILTER(D1:D5,B1:B5=\"apple\"))", "60"},
      {"=ROWS(FILTER(A1:A5,A1:A5>2))", "3"},
      {"=INDEX(FILTER(A1:D5,B1:B5=\"apple\"),2,4)", "50"},
      {"=FILTER(A1:A5,A1:A5>9)", "#CALC!"},
      {"=FILTER(A1:A5,A1:A5>9,\"none\")", "none"},
      {"=FILTER(A1:A5,{1,0})", "#VALUE!"},
      {"=FILTER(A1:A5,B1:B5)", "#VALUE!"},
      {"=INDEX(SORT(B1:B5),1)", "apple"},
      {"=INDEX(SORT(B1:B5,,-1),1)", "date"},
      {"=INDEX(SORT(A1:D5,4,-1),1,2)", "apple"},
      {"=INDEX(SORT({3,1,2},1,1,TRUE),1,3)", "3"},
      {"=TEXTJOIN(\",\",FALSE,SORT({\"b\";2;TRUE;\"A\";1}))", "1,2,A,b,TRUE"},
      {"=TEXTJOIN(\",\",FALSE,SORT({\"b\";2;TRUE;\"A\";1},1,-1))", "TRUE,b,A,2,1"},
      {"=SORT(A1:A5,2)", "#VALUE!"},
      {"=SORT(A1:A5,1,0)", "#VALUE!"},
      {"=SORT(D1:D5,,-1)", "50"},  // alone in a cell: the first value
      {"=INDEX(SORTBY(B1:B5,D1:D5,-1),1)", "apple"},
      {"=INDEX(SORTBY(A1:A5,B1:B5,1,D1:D5,-1),1)", "5"},  // apples first, the larger D first among them
      {"=SORTBY(A1:A5,D1:D4)", "#VALUE!"},
      {"=ROWS(UNIQUE(B1:B5))", "4"},
      {"=ROWS(UNIQUE(B1:B5,,TRUE))", "3"},
      {"=ROWS(UNIQUE({\"a\";\"A\";\"b\"}))", "2"},  // without regard to case
      {"=COLUMNS(UNIQUE({1,1,2},TRUE))", "2"},
      {"=SUM(SEQUENCE(4,3,2,5))", "354"},
      {"=INDEX(SEQUENCE(2,3),2,1)", "4"},
      {"=SEQUENCE(0)", "#CALC!"},
      {"=SEQUENCE(-1)", "#VALUE!"},
      {"=SEQUENCE(100000,100)", "#N/IMPL"},
      {"=ROWS(RANDARRAY(4,2))", "4"},
      {"=AND(RANDARRAY(20,1,5,7,TRUE)>=5,RANDARRAY(20,1,5,7,TRUE)<=7)", "TRUE"},
      {"=RANDARRAY(2,2,5,1)", "#VALUE!"},
  });
}

// Negative counts and indexes work from the end: CHOOSEROWS with -1 starts with the last row, and
// TAKE with -2 keeps 4 and 5. Taking nothing or dropping everything leaves an empty array, which
// is #CALC!.
TEST(DynamicArrayFunctions, ReshapeArrays) {
  // TOCOL with 3 skips blanks and errors and keeps TRUE, the text "3" and 0. TOROW read by columns
  // gives 1, 3, 2, 4. Places that no value fills hold #N/A unless a filler is given, as in VSTACK,
  // EXPAND and WRAPROWS. EXPAND refuses to make an array smaller. WRAPROWS takes a single row or
  // column, so a 2 by 2 array is #VALUE!.
  run_cases({
      {"=INDEX(CHOOSEROWS(A1:B5,-1,1),1,2)", "apple"},
      {"=INDEX(CHOOSECOLS(A1:D5,4,1),2,1)", "20"},
      {"=CHOOSECOLS(A1:B5,3)", "#VALUE!"},
      {"=SUM(TAKE(A1:A5,2))", "3"},
      {"=SUM(TAKE(A1:A5,-2))", "9"},
      {"=SUM(DROP(A1:A5,3))", "9"},
      {"=SUM(DROP(A1:A5,-4))", "1"},
      {"=INDEX(TAKE(A1:D5,1,-1),1)", "10"},
      {"=DROP(A1:A5,5)", "#CALC!"},
      {"=TAKE(A1:A5,0)", "#CALC!"},
      {"=ROWS(VSTACK(A1:A2,D1:D3))", "5"},
      {"=INDEX(VSTACK({1,2},{3}),2,2)", "#N/A"},
      {"=COLUMNS(HSTACK(A1:A2,D1:D2,{7;8}))", "3"},
      {"=ROWS(TOCOL(C1:C5))", "5"},
      {"=ROWS(TOCOL(C1:C5,3))", "3"},
      {"=INDEX(TOROW({1,2;3,4},0,TRUE),2)", "3"},
      {"=INDEX(EXPAND({1,2},2,3,0),2,3)", "0"},
      {"=INDEX(EXPAND({1,2},2),2,1)", "#N/A"},
      {"=EXPAND({1,2},1,1)", "#VALUE!"},
      {"=INDEX(WRAPROWS(SEQUENCE(5),2),3,2)", "#N/A"},
      {"=INDEX(WRAPCOLS(SEQUENCE(5),2),1,3)", "5"},
      {"=WRAPROWS({1,2;3,4},2)", "#VALUE!"},
  });
}

// Values from the published examples of each function.
TEST(StatisticalFunctions, TestsAndMoreDistributions) {
  // ERF and ERFC of the same argument add up to 1. HYPGEOM.DIST is 8 * 220 / 4845 = 0.3633 for
  // exactly one success, and adding 495/4845 for none gives 0.4654. BINOM.INV returns the first
  // count whose cumulative chance reaches 0.75: three gives 42/64, four gives 57/64. Z.TEST is one
  // sided, so it exceeds 0.5 for 6, which lies above the mean of 5.1. A paired T.TEST needs lists
  // of equal length, and 3 is not a number of tails.
  run_cases({
      {"=ROUND(ERF(0.745),8)", "0.70792892"},
      {"=ROUND(ERF(1),8)", "0.84270079"},
      {"=ROUND(ERF(0,1),8)", "0.84270079"},
      {"=ROUND(ERFC(1),8)", "0.15729921"},
      {"=ROUND(FISHER(0.75),7)", "0.9729551"},
      {"=ROUND(FISHERINV(0.972955),4)", "0.75"},
      {"=FISHER(1)", "#NUM!"},
      {"=ROUND(GAUSS(2),8)", "0.47724987"},
      {"=ROUND(PHI(0.75),9)", "0.301137432"},
      {"=ROUND(WEIBULL.DIST(105,20,100,TRUE),6)", "0.929581"},
      {"=ROUND(WEIBULL.DIST(105,20,100,FALSE),6)", "0.035589"},
      {"=WEIBULL(-1,20,100,TRUE)", "#NUM!"},
      {"=ROUND(BETA.DIST(2,8,10,TRUE,1,3),7)", "0.6854706"},
      {"=ROUND(BETA.DIST(2,8,10,FALSE,1,3),7)", "1.4837646"},
      {"=ROUND(BETA.INV(0.685470581,8,10,1,3),6)", "2"},
      {"=BETA.DIST(4,8,10,TRUE,1,3)", "#NUM!"},
      {"=ROUND(HYPGEOM.DIST(1,4,8,20,TRUE),4)", "0.4654"},
      {"=ROUND(HYPGEOM.DIST(1,4,8,20,FALSE),4)", "0.3633"},
      {"=HYPGEOM.DIST(5,4,8,20,FALSE)", "#NUM!"},
      {"=ROUND(NEGBINOM.DIST(10,5,0.25,TRUE),7)", "0.3135141"},
      {"=ROUND(NEGBINOM.DIST(10,5,0.25,FALSE),7)", "0.0550487"},
      {"=BINOM.INV(6,0.5,0.75)", "4"},
      {"=CRITBINOM(1000000000,0.5,0.5)", "500000000"},  // halving, never a count of a billion steps
      {"=ROUND(T.TEST({3,4,5,8,9,1,2,4,5},{6,19,3,2,14,4,5,17,1},2,1),6)", "0.196016"},
      {"=T.TEST({1,2},{1,2,3},2,1)", "#N/A"},
      {"=T.TEST(A1:A5,D1:D5,3,1)", "#NUM!"},
      {"=ROUND(F.TEST({6,7,9,15,21},{20,28,31,38,40}),8)", "0.64831785"},
      {"=ROUND(CHISQ.TEST({58,35;11,25;10,23},{45.35,47.65;17.56,18.44;16.09,16.91}),7)", "0.0003082"},
      {"=CHISQ.TEST({1,2},{1,2,3})", "#N/A"},
      {"=ROUND(Z.TEST({3,6,7,8,6,5,4,2,1,9},4),6)", "0.090574"},
      {"=ROUND(Z.TEST({3,6,7,8,6,5,4,2,1,9},6),6)", "0.863043"},
      {"=ROUND(STDEVPA({1345,1301,1368,1322,1310,1370,1318,1350,1303,1299}),8)", "26.05455814"},
      {"=ROUND(VARA({1345,1301,1368,1322,1310,1370,1318,1350,1303,1299}),4)", "754.2667"},
      {"=VARPA({1345,1301,1368,1322,1310,1370,1318,1350,1303,1299})", "678.84"},
      {"=VARA(C1:C2)", "0.5"},  // TRUE counts as 1 and a text as 0
  });
}

// Large arguments must end early: a product that has passed the largest double cannot come back,
// so #NUM! can be given without running through the other factors.
TEST(MathFunctions, CombinatoricsBitsAndReciprocalFunctions) {
  // COMBINA(4,3) is the number of ways to choose 3 of 6, 20. MULTINOMIAL(2,3,4) is 9! / (2! * 3! *
  // 4!) = 1260. FACTDOUBLE steps by two: 6 * 4 * 2 and 7 * 5 * 3. BITAND(13,25) keeps the bits 8
  // and 1 that both share, and the bit functions refuse fractions. The PRECISE forms ignore the
  // sign of the step, so 4.3 with -2 goes up to 6 and -3.2 with -1 down to -4. COT and COTH divide
  // by zero at 0.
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

// A complex number is a text such as "3+4i", so both reading and writing are under test. A
// coefficient of 1 is left unwritten, which gives "i" and "-i".
TEST(ComplexFunctions, ReadComputeAndWriteComplexNumbers) {
  // In "1e3+2e-1j" the minus belongs to the exponent and must not split the number there. The
  // product (3+4i)(5-3i) is 15 + 12 for the real part and 20 - 9 for the imaginary one. Mixing "i"
  // and "j" in one sum is #VALUE!, while an unknown letter such as "k" makes the text no number at
  // all and gives #NUM!. Zero has no angle and no logarithm, but the two functions report it with
  // different errors.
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

// The first row of both the data and the criteria holds headings, and a criteria column is tied to
// a data column by its heading, whatever its position.
TEST(DatabaseFunctions, CriteriaRowsAreAlternativesAndColumnsMustAllHold) {
  // N1:O2 asks for an Apple higher than 15 and finds one row, 105. N4:N6 accepts Pear or Cherry,
  // 96 + 105 = 201. The criterion "Ap" means "begins with", unlike the criteria of SUMIF, so both
  // apples count, 105 + 75 = 180. DGET wants exactly one row and gives #NUM! for two. DCOUNTA
  // without a field counts the matching rows. A criteria heading that is not in the data is
  // answered with #N/IMPL.
  run_cases(
      {
          {"=DSUM(J1:L5,\"Profit\",N1:O2)", "105"},
          {"=DSUM(J1:L5,3,N4:N6)", "201"},
          {"=DCOUNT(J1:L5,\"Height\",N4:N6)", "2"},
          {"=DCOUNTA(J1:L5,,N4:N6)", "2"},
          {"=DAVERAGE(J1:L5,\"profit\",N4:N6)", "100.5"},
          {"=DMAX(J1:L5,\"Profit\",N4:N6)", "105"},
          {"=DMIN(J1:L5,\"Profit\",N4:N6)", "96"},
          {"=DPRODUCT(J1:L5,\"Height\",N4:N6)", "156"},
          {"=DGET(J1:L5,\"Height\",N4:N5)", "12"},
          {"=DGET(J1:L5,\"Height\",N4:N6)", "#NUM!"},
          {"=ROUND(DSTDEV(J1:L5,\"Profit\",N4:N6),8)", "6.36396103"},
          {"=DVAR(J1:L5,\"Profit\",N4:N6)", "40.5"},
          {"=DSUM(J1:L5,\"Profit\",P1:P2)", "180"},
          {"=DSUM(J1:L5,\"Age\",N4:N6)", "#VALUE!"},
          {"=DSUM(J1:L5,\"Profit\",R1:R2)", "#N/IMPL"},
      },
      {{"J1", "Tree"},  {"K1", "Height"}, {"L1", "Profit"}, {"J2", "Apple"},  {"K2", "18"},     {"L2", "105"},
       {"J3", "Pear"},  {"K3", "12"},     {"L3", "96"},     {"J4", "Cherry"}, {"K4", "13"},     {"L4", "105"},
       {"J5", "Apple"}, {"K5", "14"},     {"L5", "75"},     {"N1", "Tree"},   {"O1", "Height"}, {"N2", "Apple"},
       {"O2", ">15"},   {"N4", "Tree"},   {"N5", "Pear"},   {"N6", "Cherry"}, {"P1", "Tree"},   {"P2", "Ap"},
       {"R1", "Big"},   {"R2", "x"}});
}

// Several of these functions look at the cell itself, its place or its formula, and not only at
// its value, so the argument has to arrive as a reference.
TEST(TextAndInformationFunctions, DollarsNumberValuesLinksAndCells) {
  // DOLLAR puts negative amounts in parentheses, and -2 digits round to hundreds. NUMBERVALUE
  // takes its separators as arguments, so "2.500,27" can be read with a decimal comma; an empty
  // text is 0, but two decimal points are #VALUE!. D3 is row 3 and column 4, which makes 7.
  // CELL("type") gives "l" for a text, "v" for a value and "b" for a blank. FORMULATEXT of a plain
  // number is #N/A.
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

// Names are local to the LET or LAMBDA that introduces them, ignore case, and may carry the
// "_xlpm." prefix used in files.
TEST(LambdaFunctions, NamesAndFunctionsWrittenInTheFormula) {
  // In LET(x,5,LET(x,1,x)+x) the inner 1 ends with its LET, so the sum is 6. An error bound to a
  // name that is not used does no harm, hence 7. ISOMITTED is false for f(1,), where the argument
  // is given but empty, so a + b is 1 + 0. A wrong number of arguments is #VALUE!. A LAMBDA that
  // is left as the final result gives #N/IMPL. REDUCE returns the last state, SCAN each one on the
  // way, so its fourth is 1 + 2 + 3 + 4 = 10.
  run_cases({
      {"=LET(x,2,y,x*3,x+y)", "8"},
      {"=LET(x,A1:A3,SUM(x)+ROWS(x))", "9"},  // a bound reference stays a reference
      {"=LET(x,5,LET(x,1,x)+x)", "6"},
      {"=LET(X,2,x*x)", "4"},
      {"=_xlfn.LET(_xlpm.x,2,_xlpm.x*_xlpm.x)", "4"},
      {"=LET(x,1/0,7)", "7"},
      {"=LET(x,1)", "#VALUE!"},
      {"=LET(1,2,3)", "#NAME?"},
      {"=LET(f,LAMBDA(n,n*2),f(21))", "42"},
      {"=_xlfn.LET(_xlpm.f,_xlfn.LAMBDA(_xlpm.n,_xlpm.n+1),_xlpm.f(1))", "2"},
      {"=LET(k,10,f,LAMBDA(x,x*k),LET(k,1,f(2)))", "20"},  // a LAMBDA sees the names where it is written
      {"=LET(f,LAMBDA(a,b,IF(ISOMITTED(b),a,a+b)),f(1)&\"/\"&f(1,2)&\"/\"&f(1,))", "1/3/1"},
      {"=LET(f,LAMBDA(a,a),f(1,2))", "#VALUE!"},
      {"=LET(f,LAMBDA(n,IF(n<2,1,n*f(n-1))),f(5))", "#NAME?"},  // a LET name is not seen by its own value
      {"=LET(twice,LAMBDA(g,x,g(g(x))),inc,LAMBDA(v,v+1),twice(inc,5))", "7"},
      {"=LAMBDA(x,x)", "#N/IMPL"},
      {"=LET(f,LAMBDA(x,x),f)", "#N/IMPL"},
      {"=SUM(MAP(A1:A3,LAMBDA(v,v*v)))", "14"},
      {"=SUM(MAP(A1:A3,D1:D3,LAMBDA(a,b,a*b)))", "140"},
      {"=MAP(A1:A2,LAMBDA(a,b,a))", "#VALUE!"},
      {"=MAP(A1:A2,5)", "#VALUE!"},
      {"=REDUCE(0,A1:A5,LAMBDA(acc,v,acc+v*v))", "55"},
      {"=REDUCE(,A1:A3,LAMBDA(acc,v,acc&v))", "123"},
      {"=INDEX(SCAN(0,A1:A5,LAMBDA(acc,v,acc+v)),4)", "10"},
      {"=SUM(BYROW(F1:G3,LAMBDA(r,COUNTA(r))))", "6"},
      {"=INDEX(BYCOL(A1:D2,LAMBDA(c,SUM(c))),4)", "30"},
      {"=BYROW(A1:A2,LAMBDA(r,r*{1,2}))", "#CALC!"},
      {"=SUM(MAKEARRAY(3,4,LAMBDA(r,c,r*c)))", "60"},
      {"=MAKEARRAY(0,1,LAMBDA(r,c,1))", "#VALUE!"},
      {"=MAKEARRAY(5000,5000,LAMBDA(r,c,1))", "#N/IMPL"},
  });
}

// The argument after the delimiter picks which occurrence to cut at, and a negative one counts
// from the end. The two arguments that follow ignore case and let the end of the text count as a
// delimiter.
TEST(TextFunctions, CutAtDelimiters) {
  // Of several delimiters the one that comes first in the text is used, whatever their order in
  // the list. An empty delimiter matches at once, so nothing lies before it and the whole text
  // after it. Occurrence 0 is #VALUE!, and so is 4 in a text of three characters, while a
  // delimiter that is merely absent is #N/A. TEXTSPLIT fills short rows with #N/A or the given
  // filler, and does not accept an empty delimiter.
  run_cases({
      {"=TEXTBEFORE(\"a-b-c\",\"-\")", "a"},
      {"=TEXTBEFORE(\"a-b-c\",\"-\",2)", "a-b"},
      {"=TEXTBEFORE(\"a-b-c\",\"-\",-1)", "a-b"},
      {"=TEXTAFTER(\"a-b-c\",\"-\")", "b-c"},
      {"=TEXTAFTER(\"a-b-c\",\"-\",-1)", "c"},
      {"=TEXTAFTER(\"a-b-c\",\"-\",3)", "#N/A"},
      {"=TEXTAFTER(\"a-b-c\",\"-\",3,,1)&\"|\"", "|"},  // the end of the text counts as a delimiter
      {"=TEXTBEFORE(\"a-b-c\",\"-\",3,,1)", "a-b-c"},
      {"=TEXTAFTER(\"a-b-c\",\"-\",-3,,1)", "a-b-c"},
      {"=TEXTBEFORE(\"a-b-c\",\"X\",,,,\"none\")", "none"},
      {"=TEXTBEFORE(\"aXb\",\"x\")", "#N/A"},
      {"=TEXTBEFORE(\"aXb\",\"x\",,1)", "a"},
      {"=TEXTAFTER(\"a,b;c\",{\";\",\",\"})", "b;c"},
      {"=TEXTAFTER(\"x--y-z\",{\"-\",\"--\"})", "y-z"},  // the longer delimiter where both start
      {"=TEXTBEFORE(\"abc\",\"\")&\"|\"&TEXTAFTER(\"abc\",\"\")", "|abc"},
      {"=TEXTBEFORE(\"abc\",\"b\",0)", "#VALUE!"},
      {"=TEXTBEFORE(\"abc\",\"b\",4)", "#VALUE!"},
      {"=TEXTBEFORE(\"abc\",\"b\",,2)", "#VALUE!"},
      {"=TEXTAFTER(B1,\"a\")", "pple"},
      {"=INDEX(TEXTAFTER({\"xa1\",\"ya2\"},\"a\"),2)", "2"},
      {"=INDEX(TEXTSPLIT(\"a,b,c\",\",\"),3)", "c"},
      {"=ROWS(TEXTSPLIT(\"a,b;c\",\",\",\";\"))", "2"},
      {"=INDEX(TEXTSPLIT(\"a,b;c\",\",\",\";\"),2,2)", "#N/A"},
      {"=INDEX(TEXTSPLIT(\"a,b;c\",\",\",\";\",,,\"-\"),2,2)", "-"},
      {"=COLUMNS(TEXTSPLIT(\"a,,b\",\",\"))", "3"},
      {"=COLUMNS(TEXTSPLIT(\"a,,b\",\",\",,TRUE))", "2"},
      {"=ROWS(TEXTSPLIT(\"a;;b\",,\";\",TRUE))", "2"},
      {"=COLUMNS(TEXTSPLIT(\"aXbxc\",\"x\",,,1))", "3"},
      {"=TEXTSPLIT(\"abc\",\",\")", "abc"},
      {"=TEXTSPLIT(\"a\",\"\")", "#VALUE!"},
      {"=TEXTSPLIT(\"a\",,)", "#VALUE!"},
  });
}

// H1 and H2 hold formulas, H4 and H6 rates, and H3 and H5 are left empty on purpose.
TEST(InformationAndFinancialFunctions, SheetsFormulasSchedulesAndFractions) {
  // FVSCHEDULE multiplies the growth factors: 1.09 * 1.11 * 1.1 = 1.33089. DOLLARDE reads the
  // decimals as a numerator with as many digits as the denominator: 1.02 with 16 is 1 + 2/16, and
  // 1.1 with 32 is 1 + 10/32. DOLLARFR goes the other way. PROB adds the chances between its
  // limits, 0.3 + 0.1 + 0.4 = 0.8, and demands that they sum to 1 with each between 0 and 1.
  run_cases(
      {
          {"=ISFORMULA(H1)", "TRUE"},
          {"=ISFORMULA(A1)", "FALSE"},
          {"=ISFORMULA(Z99)", "FALSE"},
          {"=ISFORMULA(1)", "#VALUE!"},
          {"=SUMPRODUCT(--ISFORMULA(H1:H3))", "2"},
          {"=SHEET()", "1"},
          {"=SHEET(A1)", "1"},
          {"=SHEET(\"sheet1\")", "1"},
          {"=SHEET(\"nope\")", "#N/A"},
          {"=SHEETS()", "1"},
          {"=SHEETS(A1:B2)", "1"},
          {"=FVSCHEDULE(1,{0.09,0.11,0.1})", "1.33089"},
          {"=FVSCHEDULE(100,H4:H6)", "110"},  // an empty cell is a rate of 0
          {"=FVSCHEDULE(1,B1:B2)", "#VALUE!"},
          {"=ROUND(PDURATION(0.025,2000,2200),9)", "3.859866163"},
          {"=PDURATION(0,1,2)", "#NUM!"},
          {"=ROUND(RRI(96,10000,11000),7)", "0.0009933"},
          {"=RRI(0,1,2)", "#NUM!"},
          {"=RRI(2,-1,4)", "#NUM!"},
          {"=ROUND(ISPMT(0.1/12,1,36,8000000),4)", "-64814.8148"},
          {"=ISPMT(0.1,1,0,100)", "#DIV/0!"},
          {"=DOLLARDE(1.02,16)", "1.125"},
          {"=DOLLARDE(1.1,32)", "1.3125"},
          {"=DOLLARDE(-1.02,16)", "-1.125"},
          {"=DOLLARFR(1.125,16)", "1.02"},
          {"=DOLLARFR(1.125,32)", "1.04"},
          {"=DOLLARDE(1.02,0.5)", "#DIV/0!"},
          {"=DOLLARDE(1.02,-1)", "#NUM!"},
          {"=PROB({0,1,2,3},{0.2,0.3,0.1,0.4},2)", "0.1"},
          {"=PROB({0,1,2,3},{0.2,0.3,0.1,0.4},1,3)", "0.8"},
          {"=PROB({0,1,2,3},{0.2,0.3,0.1,0.5},1,3)", "#NUM!"},
          {"=PROB({0,1,2},{0.2,0.3,0.1,0.4},1)", "#N/A"},
          {"=PROB({0,1},{-0.5,1.5},1)", "#NUM!"},
      },
      {{"H1", "=1+1"}, {"H2", "=A1"}, {"H4", "0.1"}, {"H6", "0"}});
}

// The coupon functions describe one period from different sides, so their results must fit
// together: 71 days before settlement and 110 after it make the 181 days between 40497 and 40678.
TEST(BondFunctions, AgreeWithPublishedExamples) {
  // PRICE and YIELD are inverses, and so are the Treasury bill price and yield: 62 days at 9% on a
  // year of 360 days give 98.45. Settlement has to come before maturity, and 3 coupons a year is
  // not an accepted frequency. DISC on an actual basis is 2.5/100 * 366/29 = 0.315517. In the last
  // RECEIVED case the discount is 2 * 273/365, more than 1, so the divisor is negative and the
  // result too.
  run_cases({
      {"=COUPDAYBS(DATE(2011,1,25),DATE(2011,11,15),2,1)", "71"},
      {"=COUPDAYS(DATE(2011,1,25),DATE(2011,11,15),2,1)", "181"},
      {"=COUPDAYSNC(DATE(2011,1,25),DATE(2011,11,15),2,1)", "110"},
      {"=COUPNCD(DATE(2011,1,25),DATE(2011,11,15),2,1)", "40678"},
      {"=COUPPCD(DATE(2011,1,25),DATE(2011,11,15),2,1)", "40497"},
      {"=COUPNUM(DATE(2007,1,25),DATE(2008,11,15),2,1)", "4"},
      {"=COUPPCD(DATE(2011,3,31),DATE(2011,11,30),4)", "40602"},  // month ends stay month ends: 28 Feb
      {"=COUPNCD(DATE(2011,1,25),DATE(2011,11,15),3)", "#NUM!"},
      {"=COUPNCD(DATE(2011,11,15),DATE(2011,11,15),2)", "#NUM!"},
      {"=COUPDAYS(DATE(2011,1,25),DATE(2011,11,15),2,5)", "#NUM!"},
      {"=ROUND(PRICE(DATE(2008,2,15),DATE(2017,11,15),0.0575,0.065,100,2,0),8)", "94.63436162"},
      {"=ROUND(YIELD(DATE(2008,2,15),DATE(2016,11,15),0.0575,95.04287,100,2,0),6)", "0.065"},
      {"=PRICE(DATE(2008,2,15),DATE(2017,11,15),-0.01,0.065,100,2)", "#NUM!"},
      {"=ROUND(DURATION(DATE(2018,7,1),DATE(2048,1,1),0.08,0.09,2,1),7)", "10.9191453"},
      {"=ROUND(MDURATION(DATE(2008,1,1),DATE(2016,1,1),0.08,0.09,2,1),5)", "5.73567"},
      {"=ROUND(ACCRINT(DATE(2008,3,1),DATE(2008,8,31),DATE(2008,5,1),0.1,1000,2,0),6)", "16.666667"},
      {"=ROUND(ACCRINT(DATE(2008,3,5),DATE(2008,8,31),DATE(2008,5,1),0.1,1000,2,0,FALSE),7)", "15.5555556"},
      {"=ROUND(ACCRINTM(DATE(2008,4,1),DATE(2008,6,15),0.1,1000,3),8)", "20.54794521"},
      {"=ROUND(INTRATE(DATE(2008,2,15),DATE(2008,5,15),1000000,1014420,2),5)", "0.05768"},
      {"=ROUND(RECEIVED(DATE(2008,2,15),DATE(2008,5,15),1000000,0.0575,2),2)", "1014584.65"},
      {"=ROUND(PRICEDISC(DATE(2008,2,16),DATE(2008,3,1),0.0525,100,2),8)", "99.79583333"},
      {"=ROUND(YIELDDISC(DATE(2008,2,16),DATE(2008,3,1),99.795,100,2),6)", "0.052823"},
      {"=ROUND(PRICEMAT(DATE(2008,2,15),DATE(2008,4,13),DATE(2007,11,11),0.061,0.061,0),8)", "99.98449888"},
      {"=ROUND(YIELDMAT(DATE(2008,3,15),DATE(2008,11,3),DATE(2007,11,8),0.0625,100.0123,0),6)", "0.060954"},
      {"=ROUND(TBILLEQ(DATE(2008,3,31),DATE(2008,6,1),0.0914),6)", "0.094151"},
      {"=TBILLPRICE(DATE(2008,3,31),DATE(2008,6,1),0.09)", "98.45"},
      {"=ROUND(TBILLYIELD(DATE(2008,3,31),DATE(2008,6,1),98.45),6)", "0.091417"},
      {"=TBILLPRICE(DATE(2008,3,31),DATE(2009,6,1),0.09)", "#NUM!"},  // more than a year
      // 30/360 counts from the end of February, and actual/actual simple interest across years, are
      // not certain: not worked out rather than guessed.
      {"=COUPDAYBS(DATE(2024,3,31),DATE(2025,2,28),1)", "#N/IMPL"},
      {"=COUPDAYBS(DATE(2024,3,31),DATE(2025,2,28),1,1)", "31"},
      {"=DISC(DATE(2024,2,29),DATE(2024,3,31),97.5,100,0)", "#N/IMPL"},
      {"=DISC(DATE(2023,2,1),DATE(2024,3,1),97.5,100,1)", "#N/IMPL"},
      {"=ROUND(DISC(DATE(2024,2,1),DATE(2024,3,1),97.5,100,1),6)", "0.315517"},
      {"=ROUND(RECEIVED(DATE(2024,1,1),DATE(2024,9,30),97.5,2,3),2)", "-196.62"},  // a discount beyond the whole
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

// The byte forms must give the same results as their character forms here, even for letters that
// take two bytes in UTF-8.
TEST(TextFunctions, ByteFormsUrlsAndValuesWrittenAsText) {
  // FINDB from position 3 finds "a" at 4 and SEARCHB finds "N" at 3, joined as "43". ENCODEURL
  // writes the UTF-8 bytes of a character, so "é" becomes %C3%A9, and leaves "-_.~" as they are.
  // The strict form, 1, quotes texts, doubles the quotes inside them, and writes arrays in braces
  // with ";" between rows. Empty cells are answered with #N/IMPL in both functions.
  run_cases({
      // One byte per character, as in a single-byte locale.
      {"=LENB(\"élan\")", "4"},
      {"=LEFTB(\"élan\",2)&\"|\"&RIGHTB(\"élan\",3)&\"|\"&MIDB(\"élan\",2,2)", "él|lan|la"},
      {"=FINDB(\"a\",\"banana\",3)&SEARCHB(\"N\",\"banana\")", "43"},
      {"=REPLACEB(\"abcdef\",2,3,\"X\")", "aXef"},
      {"=USDOLLAR(-1234.567)", "($1,234.57)"},
      {"=ENCODEURL(\"Profit and Loss.xlsx?a=1&b=é\")", "Profit%20and%20Loss.xlsx%3Fa%3D1%26b%3D%C3%A9"},
      {"=ENCODEURL(\"-_.~\")&ENCODEURL(1.5)", "-_.~1.5"},
      {"=ENCODEURL(\"it's\")", "#N/IMPL"},
      {"=VALUETOTEXT(\"Hello\")&\"|\"&VALUETOTEXT(\"Hello\",1)", "Hello|\"Hello\""},
      {"=VALUETOTEXT(\"say \"\"hi\"\"\",1)", "\"say \"\"hi\"\"\""},
      {"=VALUETOTEXT(1234.5)&VALUETOTEXT(TRUE,1)&VALUETOTEXT(C4)", "1234.5TRUE#N/A"},
      {"=VALUETOTEXT(1,2)", "#VALUE!"},
      {"=VALUETOTEXT(H9)", "#N/IMPL"},
      {"=ARRAYTOTEXT({1,\"a\";TRUE,2.5})", "1, a, TRUE, 2.5"},
      {"=ARRAYTOTEXT({1,\"a\";TRUE,2.5},1)", "{1,\"a\";TRUE,2.5}"},
      {"=ARRAYTOTEXT(C4:C5,1)", "{#N/A;0}"},
      {"=ARRAYTOTEXT(C1:C3)", "#N/IMPL"},  // an empty cell
  });
}

// SINGLE depends on where its formula stands: it takes the cell of the range in the formula's own
// row. The first two formulas therefore sit in H3 and H4 and are only read from the case rows.
TEST(ReferenceFunctions, IntersectAndTrimRanges) {
  // H3 picks D3, so 30 * 2 = 60, while row 4 does not cross D1:E2. The ISREF case stands in row
  // 103, so SINGLE(A90:A200) points at its own cell and must still answer TRUE. Only I15 and J18
  // are filled in H10:K30, which trims to I15:J18, 4 by 2. Trimming only the end leaves rows 10 to
  // 18, and only the start rows 15 to 30. PERCENTOF divides sums: 30/150 and 90/150.
  run_cases(
      {
          {"=H3", "60"},
          {"=H4", "#VALUE!"},
          {"=SINGLE({7,8;9,10})", "7"},
          {"=ISREF(SINGLE(A90:A200))", "TRUE"},
          {"=CELL(\"address\",TRIMRANGE(H10:K30))", "$I$15"},
          {"=ROWS(TRIMRANGE(H10:K30))&\"x\"&COLUMNS(TRIMRANGE(H10:K30))", "4x2"},
          {"=ROWS(TRIMRANGE(H10:K30,2))&\"x\"&COLUMNS(TRIMRANGE(H10:K30,,0))", "9x4"},
          {"=ROWS(TRIMRANGE(H10:K30,1))", "16"},
          {"=TRIMRANGE(H31:K40)", "#N/IMPL"},
          {"=TRIMRANGE(H10:K30,4)", "#VALUE!"},
          {"=TRIMRANGE({1,2})", "#VALUE!"},
          {"=PERCENTOF(D1:D2,D1:D5)", "0.2"},
          {"=PERCENTOF(D1:D5*(A1:A5>3),D1:D5)", "0.6"},
          {"=PERCENTOF(1,A1-A1)", "#DIV/0!"},
          // No connection to an OLAP server exists.
          {"=CUBEVALUE(\"ThisWorkbookDataModel\",\"[Measures].[Sales]\")", "#NAME?"},
          {"=CUBEMEMBER(C4,\"[Year]\")", "#N/A"},
          {"=CUBESETCOUNT(CUBESET(\"x\",\"y\"))", "#NAME?"},
      },
      {{"H3", "=SINGLE(D1:D5)*2"}, {"H4", "=SINGLE(D1:E2)"}, {"I15", "x"}, {"J18", "1"}});
}

// Summing or subtracting cumulative values would lose the small chances at the ends, so these
// cases check digits far out in the tail.
TEST(StatisticalFunctions, BinomialRangesKeepTheirDigitsInTheTails) {
  // The chance of no success in 60 trials is 0.25^60, about 7.5E-37, and is scaled up before
  // rounding because ROUND would otherwise make it 0. The quotient compares the range 0 to 2 with
  // the cumulative form, which must agree. With a chance of 0 or 1 the outcome is certain: the two
  // results 1 and 0 are joined as "10". A range that runs backwards is #NUM!.
  run_cases({
      {"=ROUND(BINOM.DIST.RANGE(60,0.75,48),12)", "0.083974967429"},
      {"=ROUND(BINOM.DIST.RANGE(60,0.75,45,50),12)", "0.523629793472"},
      {"=ROUND(BINOM.DIST.RANGE(60,0.75,0)*1E+37,12)", "7.523163845263"},
      {"=BINOM.DIST.RANGE(60,0.75,0,2)/BINOM.DIST(2,60,0.75,TRUE)", "1"},
      {"=BINOM.DIST.RANGE(10,0,0)&BINOM.DIST.RANGE(10,1,3,9)", "10"},
      {"=BINOM.DIST.RANGE(60,0.75,50,48)", "#NUM!"},
      {"=BINOM.DIST.RANGE(60,1.5,1)", "#NUM!"},
  });
}

// Patterns respect case unless the last option is 1, and a single text may yield one match, all
// matches or the groups of the first match.
TEST(RegexFunctions, MatchExtractAndReplace) {
  // Modes 0, 1 and 2 of REGEXEXTRACT give the first match, all matches in rows, and the groups in
  // columns. In a replacement "$1" and "${name}" insert groups and "$$" is a dollar sign, so
  // "$$${0}" puts one in front of the match. An occurrence of 2 replaces the second match only, -1
  // the last, and 5 of three matches leaves the text as it was. A pattern that cannot be read is
  // #VALUE!, and one that finds nothing to extract is #N/A.
  run_cases({
      {"=REGEXTEST(\"alpha-123\",\"[0-9]+\")&REGEXTEST(\"abc\",\"^A\")&REGEXTEST(\"abc\",\"^A\",1)", "TRUEFALSETRUE"},
      {"=REGEXTEST(\"\",\"\")&REGEXTEST(CHAR(13),\"^.$\")", "TRUETRUE"},
      {"=SUMPRODUCT(--REGEXTEST(B1:B5,\"^a\"))", "2"},
      {"=REGEXTEST(\"x\",\"(\")&REGEXTEST(\"x\",\"x\",2)", "#VALUE!"},
      {"=REGEXEXTRACT(\"Order 66 ships 12 units\",\"[0-9]+\")", "66"},
      {"=ROWS(REGEXEXTRACT(\"Order 66 ships 12 units\",\"[0-9]+\",1))", "2"},
      {"=INDEX(REGEXEXTRACT(\"Order 66 ships 12 units\",\"[0-9]+\",1),2)", "12"},
      {"=TEXTJOIN(\"|\",,REGEXEXTRACT(\"mail bob@example now\",\"(\\w+)@(\\w+)\",2))", "bob|example"},
      {"=COLUMNS(REGEXEXTRACT(\"mail bob@example now\",\"(\\w+)@(\\w+)\",2))", "2"},
      {"=REGEXEXTRACT(\"abc\",\"\\d\")", "#N/A"},
      {"=REGEXEXTRACT(\"abc\",\"b\",3)", "#VALUE!"},
      {"=REGEXEXTRACT(\"élan\",\"[a-z]+\")", "lan"},
      {"=REGEXREPLACE(\"2024-01-15\",\"(\\d+)-(\\d+)-(\\d+)\",\"$3/$2/$1\")", "15/01/2024"},
      {"=REGEXREPLACE(\"John Smith\",\"(?<first>\\w+) (?<last>\\w+)\",\"${last}, ${first}\")", "Smith, John"},
      {"=REGEXREPLACE(\"5 and 7\",\"\\d\",\"$$${0}\")", "$5 and $7"},
      {"=REGEXREPLACE(\"a1b2c3\",\"\\d\",\"#\",2)&\" \"&REGEXREPLACE(\"a1b2c3\",\"\\d\",\"#\",-1)", "a1b#c3 a1b2c#"},
      {"=REGEXREPLACE(\"a1b2c3\",\"\\d\",\"#\")&\" \"&REGEXREPLACE(\"a1b2c3\",\"\\d\",\"#\",5)", "a#b#c# a1b2c3"},
      {"=REGEXREPLACE(\"aAa\",\"a\",\"x\",,1)", "xxx"},
      {"=REGEXREPLACE(\"a\\b\",\"\\\\\",\"\\\\\")", "a\\\\b"},  // a backslash in the replacement is itself
  });
  // Answered as not worked out: runaway backtracking, and patterns or texts where the two dialects may
  // read alike-looking syntax apart.
  run_cases({
      {"=REGEXTEST(REPT(\"a\",40)&\"!\",\"(a+)+$\")", "#N/IMPL"},
      {"=REGEXTEST(\"x\",\"(?P<n>x)\")", "#N/IMPL"},
      {"=REGEXTEST(\"[a]\",\"[[]\")&REGEXTEST(\"a&\",\"[a&&b]\")", "#N/IMPL"},
      {"=REGEXEXTRACT(\"élan\",\"\\w+\")", "#N/IMPL"},
      {"=REGEXEXTRACT(\"Élan\",\"é\",0,1)", "#N/IMPL"},
      {"=REGEXEXTRACT(\"abc\",\"x*\",1)", "#N/IMPL"},
      {"=REGEXEXTRACT(\"abc\",\"b\",2)", "#N/IMPL"},
      {"=REGEXREPLACE(\"abc\",\"x*\",\"-\")", "#N/IMPL"},
      {"=REGEXREPLACE(\"abc\",\"(b)|(z)\",\"[$2]\")", "#N/IMPL"},
      {"=REGEXREPLACE(\"abc\",\"b\",\"$9\")", "#N/IMPL"},
  });
}

// The first or last period of these bonds is shorter or longer than the regular ones, so each
// price depends on the issue date or on the last coupon date as well.
TEST(BondFunctions, OddFirstAndLastPeriods) {
  // H1 to H5 hold settlement, maturity, a late issue date, the first coupon and an early issue
  // date. With H5 the first period is a long one. Feeding the price from ODDFPRICE back into
  // ODDFYIELD must return the yield of 6.25%, which tests the solver against the price formula
  // itself. Dates out of order and a frequency of 3 are #NUM!, while a maturity that does not fall
  // on the coupon schedule is #N/IMPL.
  run_cases(
      {
          // Published examples (the last-period ones also LibreOffice's values).
          {"=ROUND(ODDFPRICE(H1,H2,H3,H4,7.85%,6.25%,100,2,1),6)", "113.597717"},
          {"=ROUND(ODDFYIELD(H1,H2,H3,H4,5.75%,84.5,100,2,0),9)", "0.077245542"},
          {"=ROUND(ODDLPRICE(DATE(2008,2,7),DATE(2008,6,15),DATE(2007,10,15),3.75%,4.05%,100,2,0),8)", "99.87828601"},
          {"=ROUND(ODDLYIELD(DATE(2008,4,20),DATE(2008,6,15),DATE(2007,12,24),3.75%,99.875,100,2,0),9)", "0.045192236"},
          // A long first period (issued a period and a half before its first coupon) and its yield back;
          // a last period spanning two quasi-coupon periods (LibreOffice's value).
          {"=ROUND(ODDFPRICE(H1,H2,H5,H4,7.85%,6.25%,100,2,1),9)", "113.536961511"},
          {"=ROUND(ODDFYIELD(H1,H2,H5,H4,7.85%,ODDFPRICE(H1,H2,H5,H4,7.85%,6.25%,100,2,1),100,2,1),12)", "0.0625"},
          {"=ROUND(ODDLPRICE(DATE(2008,2,7),DATE(2008,9,15),DATE(2007,10,15),3.75%,4.05%,100,2,0),8)", "99.79475448"},
          {"=ODDFPRICE(H1,H2,DATE(2008,12,15),H4,7.85%,6.25%,100,2,1)", "#NUM!"},  // issued after settlement
          {"=ODDFPRICE(H1,DATE(2021,4,1),H3,H4,7.85%,6.25%,100,2,1)", "#N/IMPL"},  // maturity off the schedule
          {"=ODDLPRICE(DATE(2008,2,7),DATE(2008,6,15),DATE(2008,2,7),3.75%,4.05%,100,2,0)", "#NUM!"},
          {"=ODDLPRICE(DATE(2008,2,7),DATE(2008,6,15),DATE(2007,10,15),3.75%,4.05%,100,3,0)", "#NUM!"},
      },
      {{"H1", "=DATE(2008,11,11)"},
       {"H2", "=DATE(2021,3,1)"},
       {"H3", "=DATE(2008,10,15)"},
       {"H4", "=DATE(2009,3,1)"},
       {"H5", "=DATE(2008,5,15)"}});
}

// The formulas are put together at run time, so their strings must stay alive and in place until
// run_cases() returns.
TEST(FinancialFunctions, DepreciationByAccountingPeriods) {
  // The published example's asset, period by period; the values agree with LibreOffice's.
  const std::string asset = "2400,DATE(2008,8,19),DATE(2008,12,31),300,";
  // Holds the strings that the cases point into; the even entries are AMORDEGRC and the odd ones
  // AMORLINC, two for each period.
  std::vector<std::string> formulas;
  std::vector<Case> cases;
  // With the coefficient 2.5 the rate is 0.375. The first period covers 134 of 366 days, 2400 *
  // 0.375 * 134/366, rounded to 330, and the next takes 2070 * 0.375, rounded to 776. The sixth
  // takes half of the 316 that is left, 158.
  const char* degressive[] = {"330", "776", "485", "303", "190", "158", "0", "0"};
  // A full year writes off 2400 * 0.15 = 360 and the first part year 360 * 134/366. The last
  // amount is what remains above the salvage value: 2100 - 131.80 - 5 * 360 = 168.20.
  const char* linear[] = {"131.803278688525", "360", "360", "360", "360", "360", "168.196721311475", "0"};
  for (int period = 0; period < 8; ++period) {
    formulas.push_back("=AMORDEGRC(" + asset + std::to_string(period) + ",0.15,1)");
    formulas.push_back("=AMORLINC(" + asset + std::to_string(period) + ",0.15,1)");
  }
  // A second loop, because adding to the vector may move its strings; pointers taken while it was
  // still growing could be left dangling.
  for (int period = 0; period < 8; ++period) {
    cases.push_back({formulas[2 * period].c_str(), degressive[period]});
    cases.push_back({formulas[2 * period + 1].c_str(), linear[period]});
  }
  // These strings have names of their own for the same reason: a temporary would be gone before
  // the cases are run.
  const std::string short_life = "=AMORDEGRC(" + asset + "1,0.4,1)", two_years = "=AMORDEGRC(" + asset + "1,0.5,1)",
                    far_period = "=AMORDEGRC(" + asset + "1E+9,0.15,1)",
                    actual_360 = "=AMORLINC(" + asset + "1,0.15,2)";
  // A rate of 0.4 means a life of 1/0.4 = 2.5 years.
  cases.push_back({short_life.c_str(), "#NUM!"});  // a life of 2.5 years has no coefficient
  // A rate of 0.5 means a life of exactly two years, which is answered as not worked out rather
  // than as an error in the arguments.
  cases.push_back({two_years.c_str(), "#N/IMPL"});
  // Long after the asset is written off the amount is 0, and the period number must not set the
  // number of steps.
  cases.push_back({far_period.c_str(), "0"});  // answers at once
  cases.push_back({actual_360.c_str(), "#N/IMPL"});
  run_cases(cases);
}

// TEXTJOIN reads the resulting table row by row, so one text checks the keys, the order, the
// values and the place of the total together.
TEST(GroupFunctions, SummarizeEachKeysRows) {
  // The two apples make 10 + 50 = 60. A total depth of -1 puts the total first, and a sort order
  // of -2 sorts by the second column downwards. The filter A1:A5>2 leaves one apple with 50. With
  // two key columns a group is a pair, so x,1 and x,3 stay apart. The function may be given as a
  // plain name, with the "_xleta." prefix, or as a LAMBDA. A filter that leaves no rows is #CALC!.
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

// A function registered without its row, or a row marked implemented without code, is found here.
TEST(FunctionTable, EveryFunctionHasOneRowAndEveryImplementedRowItsCode) {
  // Comparing with an empty list, and not just asking whether it is empty, makes a failure print
  // the sentences that name the faulty functions.
  EXPECT_EQ(function_table_faults(), std::vector<std::string>{});
}

// A name the spreadsheet program knows is never answered with #NAME?: a function it has that is not
// worked out here, or one the file marks as newer, leaves the cell not worked out.
TEST(FunctionTable, KnownButNotWorkedOutIsNeverAnUnknownName) {
  // INFO is a known name without code here, so it gives #N/IMPL. The "_xlfn." prefix alone is
  // enough for that answer, even with a name not known at all, whereas an unknown name without it,
  // or one under "_xludf.", is #NAME?. When the function does exist, the prefix is simply removed,
  // as the XLOOKUP case shows.
  run_cases({
      {"=INFO(\"osversion\")", "#N/IMPL"},
      {"=_xlfn.FORECAST.ETS(1,A1:A5,D1:D5)", "#N/IMPL"},
      {"=_xlfn.SOMEFUTUREFUNCTION(1)", "#N/IMPL"},
      {"=_xlfn._xlws.PY(\"1\",0)", "#N/IMPL"},
      {"=NOSUCHFUNCTION(1)", "#NAME?"},
      {"=_xludf.MYFUNCTION(1)", "#NAME?"},
      {"=_xlfn.XLOOKUP(3,A1:A5,D1:D5)", "30"},
  });
}

// Each function is called without arguments. Most other errors are acceptable, for instance one
// about the missing arguments; only an answer that the name is unknown or not worked out fails.
TEST(FunctionLibrary, EveryImplementedNameIsAnExcelName) {
  // A typo in the registry would make a real function show #NAME? and a made-up one count as supported.
  auto model = Model::new_empty("functions", "en", "UTC", "en");
  // One formula per row in column A, starting from row 1. The rows follow the order of
  // all_functions(), which is the same on each call because the table is built once.
  std::int32_t row = 1;
  for (const auto& f : all_functions()) {
    // The plain name is entered without any prefix, so the parser has to recognize it as it stands
    // in the table.
    ASSERT_TRUE(model->set_user_input(0, row++, 1, "=" + std::string(f.name) + "()"));
  }
  model->evaluate();
  // Starts again at the first row, so that both loops pair a function with the same row.
  row = 1;
  for (const auto& f : all_functions()) {
    auto content = model->cell(0, row++, 1);
    // Two levels are checked: that the cell could be read, and that it holds something. Going on
    // without the second would dereference an empty value.
    ASSERT_TRUE(content && *content);
    // The pointer is null when the result is not an error, as for functions that need no
    // arguments, and such a result passes.
    const auto* error = std::get_if<ErrorValue>(&(*content)->value);
    // The kind of error is compared here, not its shown text, so the check does not depend on how
    // errors are displayed. The function's name is printed because the row number alone would not
    // tell which one failed.
    EXPECT_FALSE(error && (error->kind == CellError::Name || error->kind == CellError::NotImplemented)) << f.name;
  }
}

}  // namespace
}  // namespace formula
