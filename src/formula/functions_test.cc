// Table tests of the function library: each formula is evaluated over one small sheet of data and its
// value compared as the cell shows it under the General format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/engine.h"
#include "formula/functions.h"
#include "formula/parser.h"

namespace formula {
namespace {

struct Case {
  const char* formula;
  const char* shown;
};

// A1:A5 1..5, B1:B5 words, C1:C5 mixed, D1:D5 10..50, E1 a date, E2 a time, F1:G3 a lookup table.
constexpr const char* sheet_data[][2] = {
    {"A1", "1"},      {"A2", "2"},       {"A3", "3"},      {"A4", "4"},     {"A5", "5"},
    {"B1", "apple"},  {"B2", "Banana"},  {"B3", "cherry"}, {"B4", "date"},  {"B5", "apple"},
    {"C1", "TRUE"},   {"C2", "'3"},      {"C4", "#N/A"},   {"C5", "0"},
    {"D1", "10"},     {"D2", "20"},      {"D3", "30"},     {"D4", "40"},    {"D5", "50"},
    {"E1", "2024-01-15"}, {"E2", "13:45"},
    {"F1", "1"},      {"G1", "low"},     {"F2", "10"},     {"G2", "mid"},   {"F3", "100"}, {"G3", "high"},
};

using CellInput = std::pair<const char*, const char*>;

// The cases over the sheet above, with `extra` cells set after it.
void run_cases(const std::vector<Case>& cases, const std::vector<CellInput>& extra = {}) {
  auto model = Model::new_empty("functions", "en", "UTC", "en");
  ASSERT_TRUE(model);
  for (const auto& [name, input] : sheet_data) {
    const auto c = parse_cell_name(name);
    ASSERT_TRUE(model->set_user_input(0, c->row, c->col, input));
  }
  for (const auto& [name, input] : extra) {
    const auto c = parse_cell_name(name);
    ASSERT_TRUE(model->set_user_input(0, c->row, c->col, input));
  }
  const std::int32_t first_row = 100;
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(model->set_user_input(0, first_row + static_cast<std::int32_t>(i), 1, cases[i].formula))
        << cases[i].formula;
  model->evaluate();
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(model->formatted_value(0, first_row + static_cast<std::int32_t>(i), 1).value_or("?"), cases[i].shown)
        << cases[i].formula;
}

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

TEST(StatisticalFunctions, ComputeAsExcelDoes) {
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

TEST(LogicalFunctions, ComputeAsExcelDoes) {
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

TEST(LookupFunctions, ComputeAsExcelDoes) {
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

TEST(TextFunctions, ComputeAsExcelDoes) {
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

TEST(DateFunctions, ComputeAsExcelDoes) {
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

// Arrays given where a function takes a single value apply it element by element; the common idioms
// built on that must give the number the spreadsheet shows, never a different one.
TEST(ArrayLifting, FunctionsOfSingleValuesApplyElementByElement) {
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

TEST(ShownNumbers, RoundHalvesAwayFromZeroAndDropBinaryNoise) {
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

TEST(OptionalArguments, AnEmptyCellIsZeroNotLeftOut) {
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
      },
      empties_and_fives);
}

TEST(Lookups, AnEmptyLookupValueMatchesNoEmptyCell) {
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
      {"=SIN(1E+10)", "#NUM!"},
      {"=COS(2^27)", "#NUM!"},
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

TEST(FunctionLibrary, EveryImplementedNameIsAnExcelName) {
  // A typo in the registry would make a real function show #NAME? and a made-up one count as supported.
  auto model = Model::new_empty("functions", "en", "UTC", "en");
  std::int32_t row = 1;
  for (const auto& f : all_functions()) {
    ASSERT_TRUE(model->set_user_input(0, row++, 1, "=" + std::string(f.name) + "()"));
  }
  model->evaluate();
  row = 1;
  for (const auto& f : all_functions()) {
    auto content = model->cell(0, row++, 1);
    ASSERT_TRUE(content && *content);
    const auto* error = std::get_if<ErrorValue>(&(*content)->value);
    EXPECT_FALSE(error && (error->kind == ErrorKind::Name || error->kind == ErrorKind::NotImplemented)) << f.name;
  }
}

}  // namespace
}  // namespace formula
