// The engine against LibreOffice: generated formulas over a small block of data are written into a
// workbook, recalculated by LibreOffice headless and by the engine, and every result compared. Where
// LibreOffice is not installed the test is skipped. A few places where LibreOffice itself departs from
// the spreadsheet program the engine imitates are listed and left out of the comparison; a result that
// the engine reports as not worked out is counted apart, never as agreement.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "formula/calc_engine.h"
#include "formula/parser.h"
#include "tests/support/libreoffice.h"

namespace formula {
namespace {

// A1:A10 numbers, B1:B10 words, C1:C10 mixed values, D1:D10 dates, E1:E10 more numbers.
const std::vector<std::vector<std::string>> data_block = {
    {"1", "apple", "1", "45292", "2.5"},    {"2", "Banana", "'3", "45323", "-1"},  {"3", "cherry", "", "45351", "0"},
    {"4", "date", "yes", "45382", "10"},    {"5", "apple", "x", "45412", "0.125"}, {"6", "élan", "5", "45443", "3"},
    {"7", "Zebra", "", "45473", "1000000"}, {"8", "a-b", "2.5", "45504", "-7.25"}, {"9", "ab", "0", "45535", "4"},
    {"10", "", "#N/A", "45565", "6"},
};

// Wraps each argument list in a call: combine("MATCH", {"3,A1:A10,-1"}) gives MATCH(3,A1:A10,-1),
// and an empty list gives a call with no arguments, as for _xlfn.SHEET(). The leading "=" is left
// off, because the lists of departures and of formulas not worked out are matched against this
// bare text; it is added when the workbook is written.
std::vector<std::string> combine(const std::string& name, const std::vector<std::string>& argument_lists) {
  std::vector<std::string> out;
  for (const auto& args : argument_lists) out.push_back(name + "(" + args + ")");
  return out;
}

// Every argument list of `pattern` with "{}" replaced by each of `values` in turn.
std::vector<std::string> over(const std::string& pattern, const std::vector<std::string>& values) {
  // The result holds one string for each value, in the order of the values, even when the pattern
  // has no placeholder. A pattern with two placeholders gets the same value in both:
  // "FV(0.1,10,100,{},{})" with C3 becomes FV(0.1,10,100,C3,C3). A value may itself hold commas
  // and so fill several arguments at once, as the pairs of dates further down do.
  std::vector<std::string> out;
  for (const auto& v : values) {
    std::string s = pattern;
    // The search goes on after the text just put in, not at its start, so a value that itself
    // contained "{}" would be left as it is and the loop could not run for ever. Array constants
    // such as {1,2} pass untouched, since only an empty pair of braces is a placeholder.
    for (auto at = s.find("{}"); at != std::string::npos; at = s.find("{}", at + v.size())) s.replace(at, 2, v);
    out.push_back(s);
  }
  return out;
}

// Builds the probes that engine and LibreOffice both calculate from the same text. The position of
// a formula in the result decides its row in the workbook, and a formula that comes up twice
// simply takes two rows. Changing the spelling of an argument here, even 1E+6 to 1000000, changes
// the formula text and so can detach it from the lists of departures and of formulas not worked
// out.
std::vector<std::string> generated_formulas() {
  // A3 holds 3 and E5 holds 0.125, which also stand here as literals, so each function meets the
  // same values once written out and once through a reference. The negative numbers and 0 lead
  // many functions out of their domain, which probes the errors as well.
  const std::vector<std::string> numbers = {"-2.5", "-1", "0", "0.125", "1.5", "2.5", "3", "10", "1E+6", "A3", "E5"};
  const std::vector<std::string> positives = {"0.125", "0.5", "1.5", "2.5", "3", "10", "100"};
  // All lie strictly between 0 and 1, where the inverse distributions have a finite answer; the
  // ends 0 and 1 are tried apart, for example with _xlfn.BINOM.INV.
  const std::vector<std::string> probabilities = {"0.01", "0.05", "0.25", "0.5", "0.9", "0.975"};
  // C1:C9 stops one row short of the #N/A in C10. It gives the statistics numbers, texts, the text
  // "3" and empty cells together, without an error that would decide the whole result.
  const std::vector<std::string> ranges = {"A1:A10", "E1:E10", "C1:C9", "A1:A5", "E2:E8"};
  std::vector<std::string> f;
  // Appends to f, which the lambda holds by reference; the formulas therefore stand in the order
  // of the calls below.
  auto add = [&](const std::vector<std::string>& more) { f.insert(f.end(), more.begin(), more.end()); };
  for (const char* fn :
       {"ABS", "INT",  "SIGN",    "EVEN",    "ODD",  "SQRT",   "EXP",   "LN", "LOG10",    "SIN",   "COS",
        "TAN", "ATAN", "DEGREES", "RADIANS", "FACT", "ISEVEN", "ISODD", "N",  "ISNUMBER", "ISTEXT"})
    add(combine(fn, numbers));
  // The generated number is the first argument here and 2 the second. The next loop turns this
  // round for three of the functions, so that ROUND(-2.5,2) is joined by ROUND(2.5,-2.5), with a
  // negative and fractional count of places.
  for (const char* fn : {"ROUND", "ROUNDUP", "ROUNDDOWN", "TRUNC", "MOD", "POWER", "QUOTIENT", "CEILING", "FLOOR",
                         "MROUND", "ATAN2", "COMBIN", "LOG"})
    add(combine(fn, over("{},2", numbers)));
  for (const char* fn : {"ROUND", "MOD", "POWER"}) add(combine(fn, over("2.5,{}", numbers)));
  for (const char* fn :
       {"SUM",  "AVERAGE", "COUNT", "COUNTA", "COUNTBLANK", "MAX",  "MIN",  "MEDIAN",  "STDEV",   "STDEVP", "VAR",
        "VARP", "PRODUCT", "SUMSQ", "DEVSQ",  "AVEDEV",     "SKEW", "KURT", "GEOMEAN", "HARMEAN", "MODE"})
    add(combine(fn, ranges));
  // One list serves functions that want a rank and functions that want a fraction, so each gets
  // arguments it accepts and arguments it must refuse: 2 is a rank for LARGE but lies above the 1
  // where PERCENTILE ends. The prefix _xlfn. is how the xlsx format stores functions added after
  // its first edition.
  for (const char* fn : {"LARGE", "SMALL", "PERCENTILE", "QUARTILE", "_xlfn.PERCENTILE.EXC", "_xlfn.QUARTILE.EXC",
                         "PERCENTRANK", "TRIMMEAN"})
    add(combine(fn, over("E1:E10,{}", {"0", "0.2", "1", "2", "3", "0.5"})));
  // 3, 10 and -7.25 are in E1:E10 and 99 is not, so the last value asks for the rank of a number
  // that is missing from the data.
  for (const char* fn : {"RANK", "_xlfn.RANK.AVG"}) add(combine(fn, over("{},E1:E10", {"3", "10", "-7.25", "99"})));
  // The criteria cover comparisons, wildcards, empty text, the bare operators "=" and "<>" and a
  // number against the same number as text. C2 holds the text "3" and no cell of C1:C10 the number
  // 3, so the criteria 3 and "3" show whether text and number are told apart. The last one, 45382,
  // fits the dates in column D.
  for (const char* crit : {"\">2\"", "\"<>3\"", "\"=\"", "\"\"", "\"a*\"", "\"<>\"", "3", "\"3\"", "\"<c\"", "\"?b\"",
                           "TRUE", "\"=apple\"", "\">=45382\""}) {
    f.push_back(std::string("COUNTIF(C1:C10,") + crit + ")");
    f.push_back(std::string("COUNTIF(B1:B10,") + crit + ")");
    f.push_back(std::string("SUMIF(B1:B10,") + crit + ",A1:A10)");
    f.push_back(std::string("SUMIF(D1:D10,") + crit + ",E1:E10)");
  }
  // With FALSE the match must be exact: 11 and 4.5 are not in A1:A10, and "5" is a text beside the
  // number 5. The next line leaves the fourth argument out, which asks for the nearest key not
  // above the one sought: 4.5 then takes the row of 4, 11 the last row, and 0 finds nothing
  // because the smallest key is 1.
  add(combine("VLOOKUP", over("{},A1:E10,2,FALSE", {"1", "5", "11", "\"5\"", "4.5"})));
  add(combine("VLOOKUP", over("{},A1:E10,5", {"1", "5", "11", "4.5", "0"})));
  // "apple" stands in both B1 and B5, so the exact search must stop at the first, position 1.
  // "APPLE" tries letter case and "a*" a wildcard.
  add(combine("MATCH", over("{},B1:B10,0", {"\"apple\"", "\"APPLE\"", "\"ab\"", "\"a*\"", "\"zz\""})));
  add(combine("MATCH", over("{},A1:A10", {"0", "3.5", "100"})));
  add(combine("MATCH", over("{},A1:A10,-1", {"3"})));
  // The argument lists run past the last row (11,1), ask for a whole column with row 0, and give
  // one index only to a block of two dimensions.
  add(combine("INDEX", over("A1:E10,{}", {"3,2", "10,5", "11,1", "0,1", "2"})));
  add(combine("LOOKUP", over("{},A1:A10,B1:B10", {"0", "3.5", "100"})));
  // A search for the last match: the comparison gives TRUE in rows 1 and 5 only, 1/TRUE is 1 and
  // 1/FALSE an error that the lookup passes over. As 2 is above every 1, the search ends at the
  // last of them, row 5, and the answer is A5, which is 5.
  f.push_back("LOOKUP(2,1/(B1:B10=\"apple\"),A1:A10)");
  // Looks for the first row that meets two conditions. The product of the two comparisons is 1
  // only in row 5, where the word is apple and the number above 2, so the result is E5, 0.125. The
  // inner INDEX with row 0 makes the product work as an array in an ordinary formula.
  f.push_back("INDEX(E1:E10,MATCH(1,INDEX((B1:B10=\"apple\")*(A1:A10>2),0),0))");
  f.push_back("SUMPRODUCT(COUNTIF(B1:B10,B1:B10))");
  f.push_back("SUMPRODUCT((A1:A10>3)*E1:E10)");
  // The array in the criterion gives two counts, 2 for apple and 1 for ab, and SUM makes them one
  // value, 3. A probe has a single cell to show its result, so formulas that yield arrays are
  // reduced by SUM or INDEX here and further down.
  f.push_back("SUM(COUNTIF(B1:B10,{\"apple\",\"ab\"}))");
  f.push_back("SUM(LARGE(E1:E10,{1,2,3}))");
  f.push_back("SUMPRODUCT(--ISNUMBER(MATCH(A1:A10,{2,4,99},0)))");
  // The cells bring a word, an accented first letter, a hyphen, an empty cell and texts of column
  // C; the literals are texts that VALUE may read as a fraction, an amount of money, a percentage,
  // a date, a time or a number with an exponent.
  for (const char* fn : {"LEN", "UPPER", "LOWER", "PROPER", "TRIM", "CODE", "T", "ISBLANK", "ISTEXT", "VALUE"})
    add(combine(fn, {"B1", "B6", "B8", "B10", "C2", "C4", "\" a  b \"", "\"1 1/2\"", "\"$-5\"", "\"12%\"",
                     "\"Jan 15, 2024\"", "\"6 AM\"", "\"1e3\""}));
  // The last count is C3, an empty cell, and 10 is more than the six letters of Banana.
  for (const char* fn : {"LEFT", "RIGHT"}) add(combine(fn, over("B2,{}", {"0", "1", "3", "10", "C3"})));
  // The word has 11 letters, so start 11 leaves a single "t" of the three asked for, and start 12
  // lies just past the end.
  add(combine("MID", over("\"spreadsheet\",{},3", {"1", "4", "11", "12"})));
  add(combine("FIND", over("{},\"banana\"", {"\"a\"", "\"n\"", "\"z\"", "\"\""})));
  // A tilde takes the special meaning from the wildcard after it, so "~*" looks for a real
  // asterisk, which is the eighth character of the text searched. In that text itself the tilde is
  // an ordinary character. "n?n" matches from the third letter.
  add(combine("SEARCH", over("{},\"Banana~*\"", {"\"A\"", "\"n?n\"", "\"~*\"", "\"*a\"", "\"x\""})));
  // Positions count the user's characters, whatever case folding makes of them.
  add(combine("SEARCH",
              {"\"s\",\"İstanbul\"", "\"?\",\"İı\",3", "\"?\",\"İı\",2", "\"B\",\"İİb\"", "\"É\",\"café au lait\"",
               "\"a*t\",\"Ωmega πάντα\",3", "\"Ä\",\"ÅäÄ\",3", "\"?a\",\"İa\"", "\"ı\",\"İIı\"", "\"x\",\"😀x\""}));
  // The replacement "--" contains the text being replaced, so it shows that what has been put in
  // is not searched again: a-b-c becomes a--b--c.
  add(combine("SUBSTITUTE", over("\"a-b-c\",\"-\",{}", {"\"+\"", "\"\"", "\"--\""})));
  add(combine("REPT", over("\"ab\",{}", {"0", "1", "2.9"})));
  // Runs every one of the shared numbers through a plain two-place format; the loop after it takes
  // fewer numbers through many formats, among them a fraction, a section of its own for negative
  // amounts and the scaling by two trailing commas, which shows 1E+6 as 1.0.
  add(combine("TEXT", over("{},\"0.00\"", numbers)));
  for (const char* format : {"\"0\"", "\"#,##0.0\"", "\"0%\"", "\"0.00E+00\"", "\"yyyy-mm-dd\"", "\"d mmm yy\"",
                             "\"h:mm AM/PM\"", "\"@\"", "\"# ?/?\"", "\"$#,##0.00;($#,##0.00)\"", "\"0.0,,\""})
    add(combine("TEXT", over("{}," + std::string(format), {"2.5", "0.125", "-1234.567", "45292.75", "1E+6"})));
  // Dates and times at and past the ends of the calendar, and elapsed time, which has no end.
  for (const char* format :
       {"\"yyyy-mm-dd\"", "\"d mmm yyyy h:mm\"", "\"hh:mm:ss\"", "\"[h]:mm\"", "\"[mm]:ss\"", "\"[h]:mm:ss.00\""})
    add(combine("TEXT", over("{}," + std::string(format), {"-1", "-0.25", "0.999988", "45292.75", "2958465.5",
                                                           "2958465.99", "2958466", "123456789"})));
  add(combine("FIXED", over("{},1", numbers)));
  add(combine("DOLLAR", over("{}", {"1234.567", "-0.125", "2.5"})));
  add(combine("EXACT", {"\"a\",\"A\"", "\"a\",\"a\""}));
  // Comparisons between texts probe the collation, where case, accents and hyphens may count
  // differently than in byte order, and mixed ones the order of numbers, texts and truth values.
  // The last takes "1/2" as a day of the current year; its serial changes from year to year, so
  // only its being above 40000, a day in 2009, is asked.
  for (const char* cmp : {"\"a\"<\"B\"", "\"é\"<\"f\"", "\"a-b\"<\"ab\"", "\"Zebra\">\"apple\"", "\"10\"<\"9\"",
                          "B6>B7", "1<\"1\"", "TRUE>1", "0.1+0.2=0.3", "0.1+0.2-0.3", "\"1/2\"+0>40000"})
    f.push_back(cmp);
  // 1 and 60 are the first day and the phantom 29 February of the 1900 system, and 45658 is 1
  // January 2025, where the week numbers begin anew.
  for (const char* fn : {"YEAR", "MONTH", "DAY", "WEEKDAY", "_xlfn.ISOWEEKNUM", "WEEKNUM"})
    add(combine(fn, {"D1", "D2", "D5", "D10", "60", "45658", "1"}));
  add(combine("WEEKNUM", over("D7,{}", {"1", "2", "11", "14", "17", "21"})));
  // D3 is 29 February 2024 and 45350 the day before it, so the pair shows whether a month is added
  // to the day of the month or to the end of the month. 31 is 31 January 1900, whose next month
  // has the phantom day.
  add(combine("EDATE", over("{},1", {"D1", "D3", "31", "60", "45350"})));
  add(combine("EOMONTH", over("{},-1", {"D1", "D3", "31", "61", "45350"})));
  // The pairs include a whole year from 28 February 2024 to 28 February 2025, which holds a leap
  // day, a span of many years, and the same two dates in reverse order. The basis is a separate
  // argument after the pair.
  for (const char* basis : {"0", "1", "2", "3", "4"})
    add(combine("YEARFRAC",
                over("{}," + std::string(basis), {"D1,D2", "D1,D10", "45350,45716", "40000,45000", "D10,D1"})));
  // The dates lie on 31 January, 29 February and 31 March, where a count with months of 30 days
  // has to adjust the day; TRUE in one list asks for the European rule.
  add(combine("DAYS360", {"D1,D2", "45351,45382", "45322,45351", "45322,45382", "45322,45382,TRUE", "D10,D1"}));
  // The holidays D3:D5 are 29 February, 31 March and 30 April 2024. The second is a Sunday, so it
  // must not be taken off again as a holiday; the list lowers the count by two days, not three.
  add(combine("NETWORKDAYS", {"D1,D2", "D1,D10", "D10,D1", "D1,D10,D3:D5"}));
  // The weekend is given as a code or as seven digits from Monday to Sunday, where 1 is a day off;
  // "0010001" therefore makes Wednesday and Sunday free.
  add(combine("NETWORKDAYS.INTL", {"D1,D10,11", "D1,D10,7", "D1,D10,\"0010001\""}));
  add(combine("WORKDAY", {"D1,10", "D1,-10", "D1,250", "D1,30,D2:D4"}));
  add(combine("WORKDAY.INTL", {"D1,10,11", "D1,-3,7"}));
  add(combine("DATEDIF", {"D1,D10,\"y\"", "D1,D10,\"m\"", "D1,D10,\"d\"", "D1,D10,\"md\"", "D1,D10,\"ym\""}));
  // A rate of 0 would divide by zero in the annuity formula and needs a way of its own: 1200 over
  // 12 periods is a payment of -100. The rate 1E-10 lies beside it, where a plain difference of
  // powers loses most of its digits.
  add(combine("PMT", {"0.08/12,360,250000", "0,12,1200", "1E-10,360,100000", "0.05,10,-1000,0,1"}));
  add(combine("FV", {"0.06/12,10,-200,-500,1", "0.1,5,-100", "0,5,-100"}));
  add(combine("PV", {"0.08/12,240,500", "0.1,5,-100,1000"}));
  add(combine("NPER", {"0.01,-100,-1000,10000,1", "0.01,-100,1000", "0,-100,1000"}));
  add(combine("RATE", {"48,-200,8000", "60,-1000,50000", "12,-100,1000,0,1"}));
  add(combine("IPMT", {"0.1/12,1,36,8000", "0.1,3,3,8000", "0.1,1,3,8000,0,1"}));
  add(combine("PPMT", {"0.1/12,1,24,2000", "0.08,10,10,200000"}));
  add(combine("SLN", {"30000,7500,10"}));
  add(combine("SYD", {"30000,7500,10,1", "30000,7500,10,10"}));
  add(combine("DB", {"1000000,100000,6,1,7", "1000000,100000,6,7,7", "1000000,100000,6,3"}));
  add(combine("DDB", {"2400,300,3650,1", "2400,300,120,1,2", "2400,300,10,2,1.5", "2400,300,10,10"}));
  // The periods run from a single day of a ten-year life to spans of months and years, and the
  // last list adds a factor and TRUE, which keeps the method from changing to straight-line
  // depreciation.
  add(combine("VDB", {"2400,300,3650,0,1", "2400,300,120,0,1", "2400,300,10,0,1", "2400,300,120,6,18",
                      "2400,300,10,0,5,1.5,TRUE"}));
  add(combine("EFFECT", {"0.0525,4", "0.1,12"}));
  add(combine("NOMINAL", {"0.053543,4", "0.1,12"}));
  add(combine("CUMIPMT", {"0.09/12,360,125000,13,24,0", "0.09/12,360,125000,1,1,0", "0.09/12,360,125000,1,1,1"}));
  add(combine("CUMPRINC", {"0.09/12,360,125000,13,24,0", "0.09/12,360,125000,1,1,0"}));
  add(combine("NPV", {"0.1,-10000,3000,4200,6800", "0.08,E1:E10"}));
  // The second flow pays back 27000 of 70000, so its rate is deeply negative and the solver has to
  // move far from the usual first guess.
  add(combine("IRR", {"{-70000,12000,15000,18000,21000,26000}", "{-70000,12000,15000}"}));
  add(combine("MIRR", {"{-120000,39000,30000,21000,37000,46000},0.1,0.12"}));
  add(combine("XNPV", {"0.09,{-10000,2750,4250,3250,2750},{39448,39508,39751,39859,39904}"}));
  add(combine("XIRR", {"{-10000,2750,4250,3250,2750},{39448,39508,39751,39859,39904}"}));
  // The newer function needs a second argument and the older takes none, so the leading underscore
  // of the prefix decides whether ",TRUE" is added: NORMSDIST(3) stands beside
  // _xlfn.NORM.S.DIST(3,TRUE).
  for (const char* fn : {"NORMSDIST", "_xlfn.NORM.S.DIST"})
    add(combine(fn, over(std::string("{}") + (fn[0] == '_' ? ",TRUE" : ""), numbers)));
  add(combine("NORMSINV", probabilities));
  add(combine("_xlfn.NORM.S.INV", probabilities));
  add(combine("NORMDIST", over("{},1,2,TRUE", numbers)));
  add(combine("_xlfn.NORM.DIST", over("{},1,2,FALSE", numbers)));
  add(combine("NORMINV", over("{},10,3", probabilities)));
  add(combine("_xlfn.T.DIST", over("{},4,TRUE", numbers)));
  // The two-tailed form takes only the positive values, while the one-tailed forms beside it also
  // get negative numbers, for which they are defined.
  add(combine("_xlfn.T.DIST.2T", over("{},7", positives)));
  add(combine("_xlfn.T.DIST.RT", over("{},3", numbers)));
  add(combine("TDIST", over("{},5,1", positives)));
  add(combine("_xlfn.T.INV", over("{},6", probabilities)));
  add(combine("_xlfn.T.INV.2T", over("{},12", probabilities)));
  add(combine("TINV", over("{},3", probabilities)));
  add(combine("_xlfn.CHISQ.DIST", over("{},3,TRUE", positives)));
  add(combine("_xlfn.CHISQ.DIST.RT", over("{},4", positives)));
  add(combine("CHIDIST", over("{},2", positives)));
  add(combine("_xlfn.CHISQ.INV", over("{},5", probabilities)));
  add(combine("CHIINV", over("{},5", probabilities)));
  add(combine("_xlfn.F.DIST", over("{},3,8,TRUE", positives)));
  add(combine("_xlfn.F.DIST.RT", over("{},5,2", positives)));
  add(combine("FDIST", over("{},4,9", positives)));
  add(combine("_xlfn.F.INV", over("{},3,8", probabilities)));
  add(combine("FINV", over("{},4,6", probabilities)));
  add(combine("_xlfn.EXPON.DIST", over("{},2,TRUE", positives)));
  add(combine("POISSON", over("{},3.5,FALSE", {"0", "1", "3", "10"})));
  add(combine("_xlfn.POISSON.DIST", over("{},3.5,TRUE", {"0", "1", "3", "10"})));
  add(combine("BINOMDIST", over("{},10,0.3,FALSE", {"0", "3", "7", "10"})));
  add(combine("_xlfn.BINOM.DIST", over("{},60,0.45,TRUE", {"0", "20", "27", "60"})));
  add(combine("_xlfn.GAMMA.DIST", over("{},3,2,TRUE", positives)));
  add(combine("GAMMADIST", over("{},0.5,1.5,FALSE", positives)));
  add(combine("GAMMAINV", over("{},2,3", probabilities)));
  add(combine("GAMMALN", positives));
  // -1.5 lies between two poles of the gamma function, where it still has a finite value; 5 gives
  // a whole number, 24.
  add(combine("_xlfn.GAMMA", {"0.5", "2.5", "5", "-1.5"}));
  add(combine("LOGNORMDIST", over("{},1,0.5", positives)));
  add(combine("_xlfn.LOGNORM.DIST", over("{},1,0.5,FALSE", positives)));
  add(combine("LOGINV", over("{},1,0.5", probabilities)));
  add(combine("CONFIDENCE", {"0.05,2.5,50", "0.1,1,10"}));
  add(combine("_xlfn.CONFIDENCE.T", {"0.05,1,50", "0.1,2,5"}));
  add(combine("STANDARDIZE", {"42,40,1.5", "1,2,0.5"}));
  // The third pair has ranges of the same length in different rows, so values must be paired by
  // their position in the range and not by their row.
  for (const char* fn : {"CORREL", "PEARSON", "RSQ", "SLOPE", "INTERCEPT", "STEYX", "COVAR", "_xlfn.COVARIANCE.S"})
    add(combine(fn, {"A1:A10,E1:E10", "E1:E10,A1:A10", "A1:A5,E2:E6"}));
  add(combine("FORECAST", {"11,E1:E10,A1:A10", "0,A1:A10,E1:E10"}));
  // 511 is the largest number DEC2BIN can show, and -100 is shown in two's complement. "200,10"
  // gives the number and the width, to which the digits are filled with zeros.
  for (const char* fn : {"DEC2BIN", "DEC2OCT", "DEC2HEX"}) add(combine(fn, {"9", "-100", "0", "511", "200,10"}));
  // Ten binary digits that are all 1 stand for -1, since the first of ten is the sign; HEX2DEC and
  // OCT2DEC read ten digits in the same way.
  add(combine("BIN2DEC", {"1100100", "\"1111111111\"", "0"}));
  add(combine("HEX2DEC", {"\"FFFFFFFF5B\"", "\"a5\"", "\"0\""}));
  add(combine("OCT2DEC", {"54", "\"7777777777\""}));
  add(combine("_xlfn.BASE", {"7,2", "100,16,4", "35,36"}));
  add(combine("_xlfn.DECIMAL", {"\"FF\",16", "\"zap\",36", "\"101\",2"}));
  add(combine("ROMAN", {"1", "4", "499", "1999", "3999"}));
  add(combine("_xlfn.ARABIC", {"\"MCMXCIX\"", "\"iv\"", "\"XLII\""}));
  // The last matrix is singular: 2*2 - 1*4 is 0, which a factorisation with rounding must still
  // reach closely enough for the absolute tolerance.
  add(combine("MDETERM", {"{3,6,1;1,1,0;3,10,2}", "{1,3,8,5;1,3,6,1;1,1,1,0;7,3,10,2}", "{2,1;4,2}"}));
  // The product is {2,6;14,4}, and SUM brings it to the one number 26. The next line picks one
  // element of an inverse instead, which is -1.
  f.push_back("SUM(MMULT({1,3;7,2},{2,0;0,2}))");
  f.push_back("INDEX(MINVERSE({4,-1;2,0}),2,1)");
  f.push_back("SUM(TRANSPOSE(A1:A3))");
  // C3 is empty, C5 and C4 hold texts, E3 is 0 and C10 is #N/A, so the conditions probe how each
  // of these becomes a truth value. ISNA(1/0) is FALSE, because a division by zero is an error of
  // another kind.
  for (const char* cond : {"A1>5", "B2=\"banana\"", "C3", "C5", "AND(A1,E3)", "OR(C4,FALSE)", "_xlfn.XOR(TRUE,1)",
                           "NOT(E3)", "ISERROR(C10)", "ISNA(1/0)"})
    f.push_back(std::string("IF(") + cond + ",\"yes\",\"no\")");
  add(combine("IFERROR", {"1/0,\"x\"", "C10,-1", "5,0"}));
  // The index 3.9 has its fraction cut off and picks the third value; 0 lies before the first.
  add(combine("CHOOSE", {"2,\"a\",\"b\"", "3.9,1,2,3", "0,1"}));
  for (int code = 1; code <= 19; ++code)
    for (const char* options : {"0", "3", "6"}) {
      // Function codes 14 to 19 need one more argument: a rank of 2 for 14 and 15, the fraction
      // 0.3 for 16 and 18, and the quartile 1 for 17 and 19. The test for 17 and 19 has to come
      // first, since the wider test for 16 and above would catch them too.
      const std::string k = code == 17 || code == 19 ? ",1" : code >= 16 ? ",0.3" : code >= 14 ? ",2" : "";
      const std::string head = "_xlfn.AGGREGATE(" + std::to_string(code) + "," + options + ",";
      // C1:C10 includes the #N/A of C10, so the options decide the result: 0 lets the error
      // through, 3 and 6 pass over it. The other formula of the pair works on data without errors,
      // and gives two ranges to the codes below 14, which accept several.
      f.push_back(head + "C1:C10" + k + ")");
      f.push_back(head + (code >= 14 ? "E1:E10" : "A1:A4,E1:E10") + k + ")");
    }
  // Dividing by a comparison turns the rows that fail it into errors, and option 6 leaves these
  // out. Only 1 and 5 remain beside apple, so the second smallest is 5.
  f.push_back("_xlfn.AGGREGATE(15,6,A1:A10/(B1:B10=\"apple\"),2)");
  f.push_back("_xlfn.AGGREGATE(14,6,E1:E10/(A1:A10>4),1)");
  // Neither function code 20 nor, in the next line, option 8 exists; both probes look for an
  // error.
  f.push_back("_xlfn.AGGREGATE(20,0,A1:A10)");
  f.push_back("_xlfn.AGGREGATE(9,8,A1:A10)");
  // Reads each element of the table of coefficients and statistics by itself, 15 for each fit and
  // 60 in all. Two columns of x values give two slopes and a constant, which needs the third
  // column; for a single column of x values it lies outside the table, and that is probed as well.
  for (const char* fit :
       {"E1:E10,A1:A10,TRUE,TRUE", "E1:E10,A1:A10,FALSE,TRUE", "A1:A10,D1:E10,TRUE,TRUE", "A1:A10,D1:E10,FALSE,TRUE"})
    for (int r = 1; r <= 5; ++r)
      for (int c = 1; c <= 3; ++c)
        f.push_back("INDEX(LINEST(" + std::string(fit) + ")," + std::to_string(r) + "," + std::to_string(c) + ")");
  for (int r = 1; r <= 5; ++r)
    for (int c = 1; c <= 2; ++c)
      f.push_back("INDEX(LOGEST(A1:A10,E1:E10,TRUE,TRUE)," + std::to_string(r) + "," + std::to_string(c) + ")");
  // Beside plain fits this gives x and y of different length, texts as y, and x values that are
  // all the same, so that they cannot be told from the constant term.
  add(combine("LINEST", {"E1:E10", "E1:E10,A1:A10", "A1:A5,E1:E10", "B1:B10", "E1:E3,{1;1;1}"}));
  // The empty place between the commas leaves the x values out while the third argument is still
  // given.
  add(combine("LOGEST", {"A1:A10", "A1:A10,,FALSE", "E1:E10,A1:A10"}));
  // D2:E2 is one new point with a value for each of the two columns of x, so it yields one number
  // and not two.
  add(combine("TREND",
              {"E1:E10,A1:A10,11", "E1:E10,A1:A10,11,FALSE", "E1:E10,,3", "A1:A10,D1:E10,D2:E2", "A1:A5,E1:E10,1"}));
  // E1:E10 holds -1 and 0, which have no logarithm, so as y values in the third list they cannot
  // be fitted by an exponential curve.
  add(combine("GROWTH", {"A1:A10,E1:E10,5", "A1:A10,,11", "E1:E10,A1:A10,3", "A1:A10,E1:E10,5,FALSE"}));
  f.push_back("SUM(TREND(E1:E10,A1:A10))");
  f.push_back("INDEX(TREND(E1:E10,A1:A10,{11,12}),2)");
  f.push_back("SUM(GROWTH(A1:A10))");
  // The shared numbers reach both sides of the domains: ACOSH needs at least 1, ATANH a number
  // between -1 and 1, and _xlfn.COT has no value at 0.
  for (const char* fn :
       {"ERF",        "ERFC",       "_xlfn.ERF.PRECISE", "_xlfn.ERFC.PRECISE", "ASINH",     "ACOSH",
        "ATANH",      "_xlfn.ACOT", "_xlfn.ACOTH",       "_xlfn.COT",          "_xlfn.CSC", "_xlfn.COTH",
        "_xlfn.CSCH", "_xlfn.SEC",  "_xlfn.SECH",        "_xlfn.GAUSS",        "_xlfn.PHI", "FISHER",
        "FISHERINV",  "SQRTPI",     "FACTDOUBLE"})
    add(combine(fn, numbers));
  add(combine("ERF", {"0.5,1.5", "-1,2", "A3,E4"}));
  for (const char* fn : {"_xlfn.COMBINA", "PERMUT", "_xlfn.PERMUTATIONA", "DELTA", "GESTEP"})
    add(combine(fn, over("{},2", numbers)));
  // The step is given once as 2 and once as -0.5, to see what the sign of the step does for
  // positive and for negative numbers.
  for (const char* fn : {"_xlfn.CEILING.PRECISE", "ISO.CEILING", "_xlfn.FLOOR.PRECISE"}) {
    add(combine(fn, over("{},2", numbers)));
    add(combine(fn, over("{},-0.5", numbers)));
  }
  // 140737488355328 is 2^47, inside the 48 bits that these functions accept; -1 and 2.5 are no
  // whole numbers from 0 upwards.
  for (const char* fn : {"_xlfn.BITAND", "_xlfn.BITOR", "_xlfn.BITXOR"})
    add(combine(fn, over("{},6", {"0", "1", "5", "12", "2.5", "-1", "140737488355328"})));
  // 1 shifted by 47 places still fits in 48 bits and by 48 no longer does. A negative count shifts
  // the other way, so 5 by -2 gives 1.
  add(combine("_xlfn.BITLSHIFT", {"5,-2", "5,0", "5,3", "5,60", "1,47", "1,48"}));
  add(combine("_xlfn.BITRSHIFT", {"5,1", "13,-2", "5,54"}));
  // For 100 and 80 the factorial of 180 is beyond the range of a double, where 170! is the last to
  // fit, although the result itself is not; it cannot be found by dividing whole factorials.
  add(combine("MULTINOMIAL", {"2,3,4", "A1:A5", "100,80", "1.5,2", "-1,2"}));
  // The second pair has ranges of five and four cells, which cannot be paired; the third meets
  // texts and empty cells against numbers.
  for (const char* fn : {"SUMX2MY2", "SUMX2PY2", "SUMXMY2"})
    add(combine(fn, {"A1:A10,E1:E10", "A1:A5,E1:E4", "C1:C9,A1:A9"}));
  f.push_back("SERIESSUM(0.785398163,0,2,{1,-0.5,0.041666667,-0.001388889})");
  f.push_back("SUM(_xlfn.MUNIT(3))");
  for (const char* fn : {"VARA", "VARPA", "STDEVA", "STDEVPA"})
    add(combine(fn, {"C1:C9", "A1:A10", "C1:C10", "A1", "TRUE,2"}));
  add(combine("WEIBULL", over("{},2,3,TRUE", positives)));
  add(combine("_xlfn.WEIBULL.DIST", over("{},0.5,2,FALSE", positives)));
  // 1.5 lies above the upper end of the distribution, which is 1 unless other limits are given.
  // The density on the next line is taken up to the ends only.
  add(combine("_xlfn.BETA.DIST", over("{},2,3,TRUE", {"0", "0.125", "0.5", "0.9", "1", "1.5"})));
  add(combine("_xlfn.BETA.DIST", over("{},2,3,FALSE", {"0", "0.125", "0.5", "0.9", "1"})));
  add(combine("_xlfn.BETA.DIST", {"2,8,10,TRUE,1,3", "2,8,10,FALSE,1,3", "0.5,0.5,0.5,FALSE"}));
  add(combine("BETADIST", {"0.5,2,3", "2,8,10,1,3", "0.2,0.5,4"}));
  add(combine("_xlfn.BETA.INV", over("{},8,10,1,3", probabilities)));
  add(combine("BETAINV", over("{},2,3", probabilities)));
  // A sample of 4 cannot hold 5 successes, so the last value asks for something that cannot occur.
  add(combine("HYPGEOMDIST", over("{},4,8,20", {"0", "1", "2", "4", "5"})));
  add(combine("_xlfn.HYPGEOM.DIST", over("{},4,8,20,TRUE", {"0", "1", "3", "4"})));
  // In the first list 18 of the 20 items are successes, so a sample of 4 has at least 2 of them,
  // and 1 is below what can happen.
  add(combine("_xlfn.HYPGEOM.DIST", {"1,4,18,20,FALSE", "3,10,12,20,FALSE"}));
  add(combine("NEGBINOMDIST", {"10,5,0.25", "0,3,0.5", "2,1,1"}));
  add(combine("_xlfn.NEGBINOM.DIST", {"10,5,0.25,TRUE", "10,5,0.25,FALSE", "3,2,0.1,TRUE"}));
  add(combine("CRITBINOM", {"6,0.5,0.75", "100,0.3,0.5", "10,0.2,0"}));
  add(combine("_xlfn.BINOM.INV", over("6,0.5,{}", {"0.01", "0.5", "0.99", "1", "0"})));
  // Runs through both counts of tails and the three types of test, twelve formulas for the two
  // names together. The line after the loops adds ranges of different length for the paired test,
  // a count of 3 tails, and samples of a single value.
  for (const char* fn : {"TTEST", "_xlfn.T.TEST"})
    for (const char* tails : {"1", "2"})
      for (const char* type : {"1", "2", "3"})
        f.push_back(std::string(fn) + "(A1:A10,E1:E10," + tails + "," + type + ")");
  add(combine("TTEST", {"A1:A10,E1:E9,2,1", "A1:A10,E1:E10,3,1", "A1,E1,2,2"}));
  for (const char* fn : {"FTEST", "_xlfn.F.TEST"}) add(combine(fn, {"A1:A10,E1:E10", "E1:E10,A1:A5", "A1,E1:E10"}));
  // The first list gives two tables of the same shape, observed and expected values; the last
  // gives tables of different shape.
  for (const char* fn : {"CHITEST", "_xlfn.CHISQ.TEST"})
    add(combine(fn, {"{58,35;11,25;10,23},{45.35,47.65;17.56,18.44;16.09,16.91}", "A1:A5,E5:E9", "{1,2},{1}"}));
  for (const char* fn : {"ZTEST", "_xlfn.Z.TEST"}) add(combine(fn, {"A1:A10,4", "A1:A10,6,2", "E1:E10,0", "A1,4"}));
  add(combine("COMPLEX", {"3,4", "3,-4,\"j\"", "0,1", "0,-1", "2.5,0", "0,0", "1,1,\"k\""}));
  // A complex number is a text, and texts are compared character by character, where the last
  // digits of two calculations would differ. The functions with such results are therefore wrapped
  // in IMREAL and IMAGINARY, so that each part is compared as a number within the tolerance.
  for (const char* z : {"\"3+4i\"", "\"-2.5j\"", "\"i\"", "\"1e3-2i\"", "5", "\"0\""}) {
    for (const char* fn : {"IMABS", "IMREAL", "IMAGINARY", "IMARGUMENT"}) f.push_back(std::string(fn) + "(" + z + ")");
    for (const char* fn : {"IMCONJUGATE", "IMSQRT", "IMEXP", "IMLN", "IMLOG10", "IMLOG2", "IMSIN", "IMCOS", "IMTAN",
                           "IMSINH", "IMCOSH", "IMSEC", "IMCSC", "IMCOT"})
      for (const char* part : {"IMREAL", "IMAGINARY"}) f.push_back(std::string(part) + "(" + fn + "(" + z + "))");
  }
  // Sums, products and quotients of small whole parts come out exact, so these can be compared as
  // texts: the first is 8+i.
  add(combine("IMSUM", {"\"3+4i\",\"5-3i\"", "\"1+i\",\"2+j\""}));
  add(combine("IMSUB", {"\"13+4i\",\"5+3i\""}));
  add(combine("IMPRODUCT", {"\"3+4i\",\"5-3i\"", "\"1+i\",2,\"i\""}));
  add(combine("IMDIV", {"\"-238+240i\",\"10+24i\"", "\"1+i\",0"}));
  // Powers bring rounding, so here too the two parts are taken as numbers.
  for (const char* part : {"IMREAL", "IMAGINARY"})
    add(combine(part, {"IMPOWER(\"2+3i\",3)", "IMPOWER(\"1-i\",0.5)", "IMPOWER(\"-4\",0.5)"}));
  for (const char* units :
       {"1,\"lbm\",\"kg\"",       "68,\"F\",\"C\"",          "2.5,\"ft\",\"sec\"",     "-40,\"C\",\"F\"",
        "1,\"in\",\"mm\"",        "100,\"km\",\"mi\"",       "1,\"gal\",\"l\"",        "1,\"m2\",\"ft2\"",
        "1,\"km2\",\"ha\"",       "1,\"kibyte\",\"bit\"",    "1,\"Mbyte\",\"byte\"",   "1,\"ly\",\"m\"",
        "1,\"hr\",\"sec\"",       "1,\"yr\",\"day\"",        "1,\"atm\",\"Pa\"",       "1,\"mmHg\",\"Pa\"",
        "1,\"Torr\",\"Pa\"",      "1,\"psi\",\"atm\"",       "1,\"BTU\",\"J\"",        "1,\"HP\",\"W\"",
        "1,\"cal\",\"J\"",        "1,\"eV\",\"J\"",          "1,\"u\",\"g\"",          "1,\"sg\",\"lbm\"",
        "1,\"stone\",\"kg\"",     "1,\"uk_ton\",\"ton\"",    "1,\"Nmi\",\"m\"",        "1,\"Pica\",\"in\"",
        "1,\"pica\",\"Pica\"",    "1,\"survey_mi\",\"mi\"",  "1,\"tsp\",\"ml\"",       "1,\"cup\",\"oz\"",
        "1,\"barrel\",\"gal\"",   "1,\"bushel\",\"l\"",      "1,\"GRT\",\"ft3\"",      "1,\"MTON\",\"m3\"",
        "1,\"us_acre\",\"m2\"",   "1,\"uk_acre\",\"m^2\"",   "1,\"Morgen\",\"ar\"",    "1,\"admkn\",\"kn\"",
        "1,\"mph\",\"m/s\"",      "1,\"m/h\",\"m/sec\"",     "1,\"ga\",\"T\"",         "1,\"dyn\",\"N\"",
        "1,\"pond\",\"N\"",       "1,\"lbf\",\"N\"",         "1,\"flb\",\"J\"",        "1,\"HPh\",\"J\"",
        "1,\"PS\",\"W\"",         "1,\"Wh\",\"J\"",          "1,\"e\",\"J\"",          "1,\"c\",\"J\"",
        "100,\"Rank\",\"K\"",     "100,\"Reau\",\"C\"",      "300,\"kel\",\"fah\"",    "1,\"ang\",\"m\"",
        "1,\"ell\",\"yd\"",       "1,\"grain\",\"g\"",       "1,\"cwt\",\"uk_cwt\"",   "1,\"ozm\",\"g\"",
        "1,\"tspm\",\"tbs\"",     "1,\"uk_pt\",\"pt\"",      "1,\"uk_qt\",\"qt\"",     "1,\"uk_gal\",\"gal\"",
        "1,\"ang3\",\"m3\"",      "1,\"mi3\",\"m3\"",        "1,\"Nmi2\",\"m2\"",      "1,\"Picapt2\",\"m2\"",
        "1,\"in^3\",\"m^3\"",     "1,\"mg\",\"g\"",          "1,\"FT\",\"m\"",         "1,\"xyz\",\"m\"",
        "\"a\",\"m\",\"m\"",      "1,\"mm\",\"km\"",         "1,\"Gibyte\",\"Mbyte\"", "1,\"kibit\",\"bit\"",
        "1,\"km/h\",\"m/s\"",     "1,\"kmi\",\"m\"",         "1,\"kft\",\"m\"",        "1,\"ms\",\"sec\"",
        "1,\"kPa\",\"psi\"",      "1,\"kN\",\"lbf\"",        "1,\"kJ\",\"BTU\"",       "1,\"kW\",\"HP\"",
        "1,\"mT\",\"ga\"",        "1,\"mK\",\"K\"",          "1,\"cm3\",\"in3\"",      "1,\"kcal\",\"J\"",
        "1,\"kibyte\",\"kbyte\"", "1,\"kim\",\"m\"",         "1,\"day\",\"mn\"",       "1,\"d\",\"min\"",
        "1,\"L\",\"lt\"",         "1,\"regton\",\"m^3\"",    "1,\"ly^2\",\"m2\"",      "1,\"yd^2\",\"ft^2\"",
        "1,\"LTON\",\"brton\"",   "1,\"shweight\",\"lcwt\"", "1,\"hweight\",\"g\"",    "1,\"p\",\"at\"",
        "1,\"dy\",\"N\"",         "1,\"ev\",\"wh\"",         "1,\"hh\",\"h\"",         "1,\"w\",\"btu\"",
        "1,\"cel\",\"fah\"",      "1,\"us_pt\",\"uk_pt\""})
    f.push_back(std::string("CONVERT(") + units + ")");
  // E1:E3 are rates of 2.5, -1 and 0; the rate of -1 makes a factor of 0 and the whole result 0.
  // C1:C3 brings a text and an empty cell, C10 an error.
  add(combine("FVSCHEDULE", {"1,{0.09,0.11,0.1}", "100,E1:E3", "100,A1:A3", "5,C1:C3", "100,C10"}));
  add(combine("_xlfn.PDURATION", {"0.025,2000,2200", "0.1,1,10", "0,1,2", "0.1,-1,2", "0.1,5,1", "A1/100,E1,E4"}));
  add(combine("_xlfn.RRI", {"96,10000,11000", "10,100,50", "0,1,2", "2,-1,4", "2,-1,-4", "2.5,1,0", "A3,E4,E7"}));
  add(combine("ISPMT", {"0.1/12,1,36,8000000", "0.1,0,4,1000", "0.1,1,0,100", "-0.1,5,3,100", "A1/10,A2,A5,E7"}));
  // The digits after the point are sixteenths in DOLLARDE, so 1.02 is 1 and 2/16, or 1.125, and
  // DOLLARFR leads back. The second pattern holds the amount still and varies the denominator
  // through fractions, 0 and -1.
  for (const char* fn : {"DOLLARDE", "DOLLARFR"}) {
    add(combine(fn, over("{},16", {"1.02", "1.1", "-1.02", "0", "3.15", "E1", "E5"})));
    add(combine(fn, over("1.125,{}", {"0.5", "1", "2.9", "10", "32", "100", "-1", "0"})));
  }
  // The probabilities must add up to 1: those in the third list make 1.1. The last list does add
  // up to 1 but with parts outside 0 to 1, and others have a lower limit above the upper one or
  // ranges of different length.
  add(combine("PROB", {"A1:A4,{0.1;0.2;0.3;0.4},2", "A1:A4,{0.1;0.2;0.3;0.4},2,3", "A1:A4,{0.1;0.2;0.3;0.5},2",
                       "A1:A3,{0.5;0.5},1", "{0,1},{0,1},0", "{0,1},{0,1},1", "{1,2},{0.5,0.5},3,1",
                       "{1,2,3},{0.3,0.3,0.4},1.5,9", "A1:A2,C1:C2,1", "{1,2},{1.5,-0.5},1"}));
  // H1 is the cell of the first probe and so does hold a formula, as C10 does with =NA(); A1 is a
  // number and Z1 is empty.
  add(combine("_xlfn.ISFORMULA", {"A1", "C10", "Z1", "H1"}));
  // The sheet "data" differs from the real name only by its case, and "nope" does not exist. With
  // no argument the formula asks for its own sheet.
  add(combine("_xlfn.SHEET", {"", "A1", "\"Data\"", "\"data\"", "\"nope\""}));
  add(combine("_xlfn.SHEETS", {"", "A1:B3"}));
  // Pairs of settlement and maturity. Many of them fall on the last day of a month, such as 29
  // February to 30 June 2024, where coupon dates and months of 30 days are hardest to get right;
  // the last pair is in the wrong order. Each string fills two arguments of a call.
  const std::vector<std::string> bonds = {"D1,D10",   "D3,D7",    "D4,45716", "40000,45382",
                                          "D2,45838", "D5,45473", "D10,D1"};
  // The frequency and the basis carry their own comma, so that an empty basis leaves the argument
  // out altogether. Six functions, three frequencies, five forms of the basis and seven pairs make
  // 630 formulas.
  for (const char* fn : {"COUPDAYBS", "COUPDAYS", "COUPDAYSNC", "COUPNCD", "COUPNUM", "COUPPCD"})
    for (const char* frequency : {",1", ",2", ",4"})
      for (const char* basis : {"", ",1", ",2", ",3", ",4"})
        add(combine(fn, over("{}" + std::string(frequency) + basis, bonds)));
  for (const char* basis : {"0", "1", "2", "3", "4"}) {
    add(combine("PRICE", over("{},0.0575,0.065,100,2," + std::string(basis), bonds)));
    add(combine("YIELD", over("{},0.0575,95.04287,100,2," + std::string(basis), bonds)));
    add(combine("DURATION", over("{},0.08,0.09,2," + std::string(basis), bonds)));
    add(combine("MDURATION", over("{},0.08,0.09,4," + std::string(basis), bonds)));
    // Three dates stand here: issue, first interest and settlement. Settlement comes after the
    // first interest date in most of them, so that interest runs over more than one coupon period.
    add(combine("ACCRINT", over("{},0.1,1000,2," + std::string(basis),
                                {"D1,D3,D8", "D1,D10,D8", "D3,D4,D10", "40000,40100,45000"})));
    add(combine("ACCRINT", over("{},0.1,1000,4," + std::string(basis) + ",FALSE", {"D1,D3,D8", "D1,D10,D8"})));
    add(combine("ACCRINTM", over("{},0.1,1000," + std::string(basis), {"D1,D10", "40000,45000", "D3,D4"})));
    // The five functions share one shape of arguments, but the third and fourth do not mean the
    // same in all: RECEIVED takes 100 as its discount rate and PRICEDISC takes 97.5. The two lines
    // after this loop give them rates of ordinary size.
    for (const char* fn : {"DISC", "INTRATE", "RECEIVED", "PRICEDISC", "YIELDDISC"})
      add(combine(fn, over("{},97.5,100," + std::string(basis), {"D1,D10", "40000,45000", "D3,D4"})));
    add(combine("RECEIVED", over("{},1000,0.0575," + std::string(basis), {"D1,D10", "D3,D4"})));
    add(combine("PRICEDISC", over("{},0.0525,100," + std::string(basis), {"D1,D10", "D3,D4"})));
    add(combine("PRICEMAT", over("{},D1,0.061,0.061," + std::string(basis), {"D2,D10", "D5,45716"})));
    add(combine("YIELDMAT", over("{},D1,0.0625,100.0123," + std::string(basis), {"D2,D10", "D5,45716"})));
  }
  // Goes through a coupon of 0, a yield of 0 and a redemption of 0, and last through a frequency
  // of 3, which is not one of 1, 2 and 4.
  add(combine("PRICE",
              {"D1,D10,0,0.05,100,1", "D1,D10,0.05,0,100,1", "D1,D10,0.05,0.05,0,1", "D1,D10,0.05,0.05,100,3"}));
  add(combine("YIELD", {"D1,D10,0.05,101,100,1", "D1,D10,0.05,120,100,2", "D1,45838,0.05,90,100,4"}));
  // From D1, 1 January 2024, to 45658 is exactly one year of 366 days, and 45659 is a day more, so
  // the pair stands on both sides of the longest term. These names are among the departures, so
  // their values are not compared, but each must still be worked out.
  for (const char* fn : {"TBILLEQ", "TBILLPRICE", "TBILLYIELD"})
    add(combine(fn, over("{},0.0914", {"D1,D2", "D1,D7", "D1,D10", "D3,D10", "D1,45658", "D1,45659", "D2,D1"})));
  add(combine("TBILLYIELD", over("{},98.45", {"D1,D2", "D1,D10", "D3,D10"})));
  add(combine("LENB", {"B1", "B6", "B8", "B10", "\"a b/é?&=\""}));
  add(combine("_xlfn.ENCODEURL", {"B1", "B6", "B8", "\"a b/é?&=\"", "A3"}));
  for (const char* fn : {"LEFTB", "RIGHTB"}) add(combine(fn, over("B6,{}", {"0", "1", "3", "10"})));
  add(combine("MIDB", over("\"spreadsheet\",{},3", {"1", "4", "12"})));
  add(combine("FINDB", over("{},\"banana\",2", {"\"a\"", "\"n\"", "\"z\""})));
  add(combine("SEARCHB", over("{},\"Banana\"", {"\"A\"", "\"n?n\"", "\"x\""})));
  // "1,0" puts the text in front without taking anything away, and "6,9" asks for more than the
  // one byte that is left.
  add(combine("REPLACEB", over("\"abcdef\",{},\"XY\"", {"1,0", "2,3", "6,9"})));
  for (const char* fn : {"AMORDEGRC", "AMORLINC"}) {
    add(combine(fn, over("2400,39679,39813,300,{},0.15,1", {"0", "1", "2", "3", "4", "5", "6", "7"})));
    // The cost E7/100 is 10000 and the salvage value E2+1 is 0. The placeholder stands for the end
    // of the call, that is the period, the rate and sometimes a basis.
    for (const char* rate : {"0.2", "0.25", "0.3", "0.1"})
      add(combine(fn, over("E7/100,D1,D4,E2+1,{}",
                           {std::string("0,") + rate, std::string("1,") + rate, std::string("3,") + rate + ",0",
                            std::string("2,") + rate + ",3", std::string("1,") + rate + ",4"})));
  }
  // The sixth argument but two is a yield for the price function and a price for the yield
  // function, so its value depends on the name. That name is compared with a std::string, since
  // two char pointers would be compared by address and not by their text.
  for (const char* fn : {"ODDLPRICE", "ODDLYIELD"})
    for (const char* basis : {"0", "1", "2", "3", "4"})
      add(combine(fn,
                  over("{},0.05," + std::string(fn == std::string("ODDLPRICE") ? "0.06" : "98.5") + ",100,2," + basis,
                       {"D5,D10,D1", "D2,D8,44900", "45000,D10,44800", "D7,D9,D6"})));
  // The order 2.5 is not a whole number, and negative numbers or 0 have no value in BESSELY and
  // BESSELK.
  for (const char* fn : {"BESSELJ", "BESSELY", "BESSELI", "BESSELK"})
    for (const char* order : {"0", "1", "2.5", "5"}) add(combine(fn, over("{}," + std::string(order), numbers)));
  // Angles far past a turn keep their sine up to 2^64 radians and are refused beyond.
  const std::vector<std::string> huge_angles = {"1E+10",  "-1E+10",  "134217727", "2^27",      "PI()*1E+15",
                                                "2^53+2", "-(2^62)", "2^64",      "2^64-2^11", "2^64*(1+2^-52)",
                                                "1E+20",  "-1E+300", "1E+16"};
  // The list of angles holds the neighbours of its limit: 2^64-2^11 is the last double below 2^64,
  // and 2^64*(1+2^-52) the first above it.
  for (const char* fn : {"SIN", "COS", "TAN", "_xlfn.COT", "_xlfn.CSC", "_xlfn.SEC"}) add(combine(fn, huge_angles));
  // The large number becomes the real part of a complex one with the small imaginary part 0.5, so
  // that the reduction of the angle is tested and the hyperbolic factors stay small.
  for (const char* fn : {"IMSIN", "IMCOS", "IMTAN", "IMSEC", "IMCSC", "IMCOT"})
    for (const char* part : {"IMREAL", "IMAGINARY"})
      add(combine(part, over(std::string(fn) + "(COMPLEX({},0.5))", {"1E+10", "-1E+10", "1E+20", "-1E+25"})));
  // An empty cell given for an optional argument is 0, "" or FALSE, never the argument left out: C3 and
  // Z1 are empty.
  for (const char* call : {"LOG(100,{})",
                           "ERF(1,{})",
                           "FIXED(1234.567,{})",
                           "FIXED(1234.567,1,{})",
                           "DOLLAR(1234.567,{})",
                           "FIND(\"a\",\"banana\",{})",
                           "SEARCH(\"a\",\"banana\",{})",
                           "SUBSTITUTE(\"aaa\",\"a\",\"b\",{})",
                           "VLOOKUP(4.5,A1:E10,2,{})",
                           "HLOOKUP(4.5,A1:E10,2,{})",
                           "MATCH(4.5,A1:A10,{})",
                           "WEEKDAY(D1,{})",
                           "WEEKNUM(D1,{})",
                           "YEARFRAC(D1,D10,{})",
                           "DAYS360(D1,D10,{})",
                           "NETWORKDAYS(D1,D10,{})",
                           "WORKDAY(D1,10,{})",
                           "NETWORKDAYS.INTL(D1,D10,{})",
                           "WORKDAY.INTL(D1,10,{})",
                           "PMT(0.1,10,1000,{})",
                           "PMT(0.1,10,1000,0,{})",
                           "FV(0.1,10,100,{},{})",
                           "PV(0.1,10,100,{},{})",
                           "NPER(0.1,-100,1000,{},{})",
                           "RATE(10,-100,1000,{},{})",
                           "RATE(10,-100,1000,0,0,{})",
                           "PPMT(0.1,1,3,1000,{},{})",
                           "IPMT(0.1,1,3,1000,{},{})",
                           "DB(1000,100,5,1,{})",
                           "DDB(1000,100,5,1,{})",
                           "VDB(1000,100,5,0,1,{})",
                           "VDB(1000,100,5,0,1,2,{})",
                           "ADDRESS(1,1,{})",
                           "ADDRESS(2,3,1,{})",
                           "ADDRESS(2,3,1,TRUE,{})",
                           "ADDRESS(2,3,4,FALSE,{})",
                           "BETADIST(0.5,2,3,{},{})",
                           "BETAINV(0.5,2,3,{},{})",
                           "PERCENTRANK(E1:E10,2,{})",
                           "RANK(3,E1:E10,{})",
                           "DEC2BIN(5,{})",
                           "DEC2HEX(5,{})",
                           "DEC2OCT(5,{})",
                           "HEX2BIN(\"F\",{})",
                           "BIN2HEX(\"101\",{})",
                           "ROMAN(499,{})",
                           "ROMAN(1999,{})",
                           "COMPLEX(1,2,{})",
                           "CEILING(2.5,{})",
                           "_xlfn.CEILING.MATH(-2.5,1,{})",
                           "_xlfn.FLOOR.MATH(2.5,{})",
                           "ROUNDDOWN(2.567,{})",
                           "TRUNC(2.567,{})",
                           "ROUND(2.567,{})",
                           "LEFT(\"abc\",{})",
                           "RIGHT(\"abc\",{})",
                           "MID(\"abc\",1,{})",
                           "_xlfn.TEXTJOIN(\",\",{},\"a\",\"\",\"b\")",
                           "IF(FALSE,1,{})",
                           "ZTEST(A1:A10,2,{})",
                           "CUMIPMT(0.1,3,1000,1,2,{})",
                           "PRICE(D1,D10,0.05,0.06,100,2,{})",
                           "YIELD(D1,D10,0.05,95,100,2,{})",
                           "COUPNUM(D1,D10,2,{})",
                           "ACCRINTM(D1,D10,0.05,1000,{})",
                           "DISC(D1,D10,95,100,{})",
                           "NORMDIST(1,0,1,{})",
                           "GAMMADIST(1,2,3,{})",
                           "LOGNORMDIST(1,0,{})",
                           "BINOMDIST(2,5,0.5,{})",
                           "POISSON(2,3,{})",
                           "EXPONDIST(1,2,{})",
                           "WEIBULL(1,2,3,{})",
                           "TDIST(1,5,{})",
                           "_xlfn.T.DIST(1,{},TRUE)",
                           "_xlfn.BASE(5,2,{})",
                           "_xlfn.DECIMAL(\"101\",{})",
                           "_xlfn.NUMBERVALUE(\"1.5\",{})",
                           "LARGE(E1:E10,{})",
                           "EDATE(D1,{})",
                           "TREND(A1:A3,E1:E3,4,{})",
                           "CHOOSE(1,{})",
                           "INDEX(E1:E10,{})"})
    add(over(call, {"C3", "Z1"}));
  // Dates and times written out as text, read alike by VALUE, DATEVALUE, TIMEVALUE and arithmetic.
  for (const char* text : {"Jan 15, 2024",
                           "January 15, 2024",
                           "January 15 2024",
                           "Jan 15 2024",
                           "15-Jan-2024",
                           "15-Jan-24",
                           "Jan/15/2024",
                           "January 2024",
                           "Jan 2024",
                           "Jan-2024",
                           "Jan-24",
                           "January-2024",
                           "March 2024",
                           "Jan 15",
                           "January 15",
                           "Monday, January 15, 2024",
                           "Monday January 15, 2024",
                           "Mon Jan 15 2024",
                           "Tuesday, January 15, 2024",
                           "Sep 5, 2024",
                           "Sept 5, 2024",
                           "2024-01-15",
                           "2024-1-15",
                           "1/15/2024",
                           "1/15/24",
                           "15.01.2024",
                           "20240115",
                           "Feb 29, 2024",
                           "Feb 29, 2023",
                           "Jan 32, 2024",
                           "Jan 15, 99",
                           "Jan 15, 29",
                           "Jan 15, 30",
                           "jan 15, 2024",
                           "JAN 15, 2024",
                           "Jan. 15, 2024",
                           "Sept. 5, 2024",
                           "Jan 15th, 2024",
                           "  Jan 15, 2024  ",
                           "Jan  15, 2024",
                           "13/2024",
                           "6 AM",
                           "6 PM",
                           "6AM",
                           "6 am",
                           "6:30 AM",
                           "6:30:15 PM",
                           "12 AM",
                           "12 PM",
                           "13 PM",
                           "0 AM",
                           "18:00",
                           "6:30",
                           "24:00",
                           "25:00",
                           "6:30:15.5",
                           "Jan 15, 2024 6:30 PM",
                           "Jan 15, 2024 18:00",
                           "Jan 15, 2024 6 AM",
                           "1/15/2024 18:00",
                           "2024-01-15 18:00",
                           "2024-01-15T18:00",
                           "2024-01-15T18:00:00",
                           "Monday, January 15, 2024 6:00 PM",
                           "January 15, 2024 6:00:00 PM",
                           "15-Jan-2024 18:00"})
    for (const char* form : {"VALUE(\"{}\")", "DATEVALUE(\"{}\")", "TIMEVALUE(\"{}\")", "\"{}\"+0"})
      add(over(form, {text}));
  // SWITCH over empty cells, as its value and as a case.
  for (const char* empty : {"C3", "Z1"})
    for (const char* other : {"0", "\"\"", "FALSE", "TRUE", "1", "\"a\"", "C7", "A1"}) {
      // The empty cell is the value here and the case in the next line, so the comparison is tried
      // in both directions. An empty cell may equal 0, empty text and FALSE, and the other
      // operands show where that ends.
      f.push_back(std::string("_xlfn.SWITCH(") + empty + "," + other + ",\"hit\",\"miss\")");
      f.push_back(std::string("_xlfn.SWITCH(") + other + "," + empty + ",\"hit\",\"miss\")");
    }
  // The results C7 and C3 are themselves empty cells, so these also ask what SWITCH gives when the
  // chosen result is empty.
  add(combine("_xlfn.SWITCH", {"C3,1,\"a\",C7", "1,1,C3", "C3,\"x\",\"x\"", "C3,0,\"zero\""}));
  // The rate solvers from guesses near and far, where the rate is 0 or close to it.
  for (const char* guess : {"0.1", "0.5", "0.9", "1", "2", "5", "10"})
    add(combine("RATE",
                over("{}," + std::string(guess),
                     {"12,-100,1200,0,0", "60,-1000,60000,0,0", "48,-200,9600,0,1", "24,0,-1000,1000,0",
                      "12,-100,1199.99,0,0", "12,-100,1200.5,0,0", "10,-100,1000,-1,0", "36,-1000,36000,0,1"})));
  // The flow {-1000,999.99} has a rate of -0.00001, so close to 0 that a relative tolerance would
  // ask for more than the solvers deliver. The guess -0.9 starts near -1, where the discount
  // factors grow without bound.
  for (const char* guess : {"", ",0.5", ",-0.5", ",-0.9"})
    add(combine("IRR", over("{}" + std::string(guess), {"{-100,30,40,50}", "{-1000,999.99}", "{-1000,0,0,1000.5}"})));
  // Each of these flows pays back exactly what was put in, 1000 as two times 500 or 1200 as twelve
  // times 100, so the rate is 0.
  add(combine("IRR", {"{-1000,500,500}", "{-1000,500,500},0.5", "{-1000,500,500},-0.9",
                      "{-1200,100,100,100,100,100,100,100,100,100,100,100,100}",
                      "{-1200,100,100,100,100,100,100,100,100,100,100,100,100},-0.5"}));
  for (const char* guess : {"", ",0.5", ",1", ",5", ",10", ",-0.5", ",0.9"})
    add(combine("XIRR",
                over("{}" + std::string(guess), {"{-1000,500,500},{45000,45100,45200}", "{-1000,1000},{45000,45365}",
                                                 "{-1000,300,400,300.5},{45000,45200,45400,45600}"})));
  add(combine("YIELD",
              {"D1,D10,0,100,100,2", "D1,D10,0.0001,100,100,2", "D1,45838,0,99.99,100,4", "D1,45838,0,100.01,100,4"}));
  // References across the sheets S1 to S3, whose data differ (S2 holds texts, a gap and a formula over
  // S1), in every function that takes them, and where none does.
  for (const char* fn :
       {"SUM",  "AVERAGE", "AVERAGEA",      "COUNT",         "COUNTA",      "MAX",        "MAXA", "MIN",
        "MINA", "PRODUCT", "STDEV",         "STDEVA",        "STDEVP",      "STDEVPA",    "VAR",  "VARA",
        "VARP", "VARPA",   "_xlfn.STDEV.S", "_xlfn.STDEV.P", "_xlfn.VAR.S", "_xlfn.VAR.P"})
    add(combine(fn, {"S1:S3!$A$1:$A$5", "S1:S3!A1", "S1:S3!A2:B2", "S2:S3!A4,S1!A1"}));
  // These stand where a span of sheets is not simply added up: as a plain value, in an addition,
  // in ISREF and as the range of SUMIF. Two counts are known from the data: COUNT over A1 is 3,
  // and COUNTA over A1:A5 is 14, because S2 has a gap in A3.
  for (const char* ref : {"COUNT(S1:S3!$A$1)", "COUNTA(S1:S3!$A$1:$A$5)", "ISREF(S1:S3!$A$1)", "S1:S3!A1", "S1:S3!A1+1",
                          "SUM(S1:S1!A1:A5)", "SUMIF(S1:S3!A1,\">0\")"})
    f.push_back(ref);
  // Structured references to columns whose names need every escape.
  for (const char* ref :
       {"SUM(Items[Line '[net']])", "SUM(Items[Tax '#])", "SUM(Items[Owner''s])", "SUM(Items[a']b])",
        "SUM(Items[[Line '[net']]:[Tax '#]])", "SUM(Items[[#Data],[Owner''s]])", "COUNTA(Items[[#All],[a']b]])"})
    f.push_back(ref);
  // The formulas of equivalent_formulas follow after these in the list of probes, so the rows of
  // both depend on how many are returned here.
  return f;
}

// Functions that LibreOffice 7.4 lacks, each beside a formula of the same meaning made of functions
// that it has: the engine's result of the first is compared with LibreOffice's of the second.
std::vector<std::pair<std::string, std::string>> equivalent_formulas() {
  // In each pair the first is for the engine and the second for LibreOffice, and the second must
  // give the same single value on the data block. SUM(SEQUENCE(4,3,2,5)) adds twelve numbers from
  // 2 in steps of 5, which the other side writes as 2+5*(ROW(A1:A12)-1); both make 354. A change
  // of the data has to keep such pairs equal, for example those that count on the word apple
  // standing twice.
  std::vector<std::pair<std::string, std::string>> e = {
      {"XLOOKUP(\"apple\",B1:B10,A1:A10)", "INDEX(A1:A10,MATCH(\"apple\",B1:B10,0))"},
      {"XLOOKUP(5,A1:A10,E1:E10)", "INDEX(E1:E10,MATCH(5,A1:A10,0))"},
      {"XLOOKUP(99,A1:A10,E1:E10,\"none\")", "IFERROR(INDEX(E1:E10,MATCH(99,A1:A10,0)),\"none\")"},
      {"XLOOKUP(\"apple\",B1:B10,A1:A10,,0,-1)", "LOOKUP(2,1/(B1:B10=\"apple\"),A1:A10)"},
      {"XLOOKUP(4.5,A1:A10,E1:E10,,-1)", "INDEX(E1:E10,MATCH(4.5,A1:A10,1))"},
      {"XLOOKUP(4.5,A1:A10,E1:E10,,1)", "INDEX(E1:E10,MATCH(4.5,A1:A10,1)+1)"},
      {"XLOOKUP(\"a*\",B1:B10,A1:A10,,2)", "INDEX(A1:A10,MATCH(\"a*\",B1:B10,0))"},
      {"SUM(XLOOKUP(3,A1:A10,C1:E10))", "SUM(C3:E3)"},
      {"XMATCH(\"cherry\",B1:B10)", "MATCH(\"cherry\",B1:B10,0)"},
      {"XMATCH(7,A1:A10,0,2)", "MATCH(7,A1:A10,0)"},
      {"XMATCH(3.5,E1:E10,1)", "MATCH(_xlfn.MINIFS(E1:E10,E1:E10,\">3.5\"),E1:E10,0)"},
      {"XMATCH(3.5,E1:E10,-1)", "MATCH(_xlfn.MAXIFS(E1:E10,E1:E10,\"<3.5\"),E1:E10,0)"},
      {"SUM(FILTER(A1:A10,E1:E10>0))", "SUMIF(E1:E10,\">0\",A1:A10)"},
      {"ROWS(FILTER(B1:B10,A1:A10>3))", "COUNTIF(A1:A10,\">3\")"},
      {"INDEX(FILTER(B1:B10,E1:E10<1),2)", "INDEX(B1:B10,_xlfn.AGGREGATE(15,6,ROW(E1:E10)/(E1:E10<1),2))"},
      {"FILTER(A1:A10,A1:A10>99,\"none\")", "\"none\""},
      {"INDEX(SORT(A1:E10,5),1,2)", "INDEX(B1:B10,MATCH(MIN(E1:E10),E1:E10,0))"},
      {"INDEX(SORTBY(B1:B10,E1:E10,-1),1)", "INDEX(B1:B10,MATCH(MAX(E1:E10),E1:E10,0))"},
      {"INDEX(SORTBY(A1:A10,E1:E10),3)", "INDEX(A1:A10,MATCH(SMALL(E1:E10,3),E1:E10,0))"},
      {"ROWS(UNIQUE(B1:B9))", "SUMPRODUCT(1/COUNTIF(B1:B9,B1:B9))"},
      {"ROWS(UNIQUE(B1:B9,,TRUE))", "SUMPRODUCT(--(COUNTIF(B1:B9,B1:B9)=1))"},
      {"SUM(UNIQUE(A1:A10))", "SUM(A1:A10)"},
      {"SUM(SEQUENCE(4,3,2,5))", "SUMPRODUCT(2+5*(ROW(A1:A12)-1))"},
      {"INDEX(SEQUENCE(3,4,10,-2),2,3)", "10+(-2)*6"},
      {"SUM(TAKE(E1:E10,3))", "SUM(E1:E3)"},
      {"SUM(TAKE(E1:E10,-3))", "SUM(E8:E10)"},
      {"SUM(DROP(E1:E10,4))", "SUM(E5:E10)"},
      {"SUM(DROP(E1:E10,-4))", "SUM(E1:E6)"},
      {"INDEX(CHOOSEROWS(A1:E10,-1,2),2,5)", "E2"},
      {"INDEX(CHOOSECOLS(A1:E10,5,1),4,2)", "A4"},
      {"SUM(VSTACK(A1:A3,E1:E3))", "SUM(A1:A3,E1:E3)"},
      {"SUM(HSTACK(A1:A3,E1:E3))", "SUM(A1:A3,E1:E3)"},
      {"SUM(TOCOL(A1:E3,3))", "SUM(A1:E3)"},
      {"COUNTA(TOCOL(C1:C10,1))", "COUNTA(C1:C10)"},
      {"COUNT(TOROW(C1:C10,2))", "COUNT(C1:C10)"},
      {"SUM(EXPAND(A1:A3,4,2,1))", "SUM(A1:A3)+5"},
      {"INDEX(WRAPROWS(A1:A10,4),2,3)", "A7"},
      {"INDEX(WRAPCOLS(A1:A10,4),3,2)", "A7"},
      {"LET(x,A3*2,y,x+E4,x*y)", "(A3*2)*((A3*2)+E4)"},
      {"LET(r,A1:A10,SUM(r)/COUNT(r))", "AVERAGE(A1:A10)"},
      {"LET(f,LAMBDA(a,b,a*b+1),f(3,E2))", "3*E2+1"},
      {"SUM(MAP(A1:A10,E1:E10,LAMBDA(a,b,a*b)))", "SUMPRODUCT(A1:A10,E1:E10)"},
      {"REDUCE(0,E1:E10,LAMBDA(acc,v,MAX(acc,v)))", "MAX(0,E1:E10)"},
      {"INDEX(SCAN(0,A1:A10,LAMBDA(a,v,a+v)),7)", "SUM(A1:A7)"},
      {"SUM(BYROW(A1:E3,LAMBDA(r,COUNT(r))))", "COUNT(A1:E3)"},
      {"SUM(BYCOL(A1:E3,LAMBDA(c,MAX(c))))", "MAX(A1:A3)+MAX(C1:C3)+MAX(D1:D3)+MAX(E1:E3)"},
      {"SUM(MAKEARRAY(3,2,LAMBDA(r,c,r*10+c)))", "SUMPRODUCT({1;2;3}*10+{1,2})"},
      {"TEXTBEFORE(B8,\"-\")", "LEFT(B8,FIND(\"-\",B8)-1)"},
      {"TEXTAFTER(B8,\"-\")", "MID(B8,FIND(\"-\",B8)+1,99)"},
      {"TEXTAFTER(B2,\"A\",-1,1)", "RIGHT(B2,LEN(B2)-FIND(\"#\",SUBSTITUTE(LOWER(B2),\"a\",\"#\",3)))"},
      {"TEXTBEFORE(B1,\"q\",,,1)", "B1"},
      {"INDEX(TEXTSPLIT(\"3,1;4,1;5\",\",\",\";\"),2,2)", "\"1\""},
      {"SUM(--TEXTSPLIT(\"3,1;4,1;5\",\",\",\";\",,,0))", "14"},
      {"BINOM.DIST.RANGE(60,0.75,48)", "BINOMDIST(48,60,0.75,FALSE)"},
      {"BINOM.DIST.RANGE(60,0.75,45,50)", "BINOMDIST(50,60,0.75,TRUE)-BINOMDIST(44,60,0.75,TRUE)"},
      {"BINOM.DIST.RANGE(A10,0.3,A2,A5)", "BINOMDIST(A5,A10,0.3,TRUE)-BINOMDIST(A1,A10,0.3,TRUE)"},
      {"REGEXEXTRACT(B8,\"[a-z]+$\")", "_xlfn.ORG.LIBREOFFICE.REGEX(B8,\"[a-z]+$\")"},
      {"REGEXEXTRACT(\"Order 66 ships 12\",\"\\d+\")", "_xlfn.ORG.LIBREOFFICE.REGEX(\"Order 66 ships 12\",\"\\d+\")"},
      {"REGEXREPLACE(B2,\"[aeiou]\",\"_\")", "_xlfn.ORG.LIBREOFFICE.REGEX(B2,\"[aeiou]\",\"_\",\"g\")"},
      {"REGEXREPLACE(B2,\"a\",\"A\",2)", "_xlfn.ORG.LIBREOFFICE.REGEX(B2,\"a\",\"A\",2)"},
      {"REGEXREPLACE(\"2024-01-15\",\"(\\d+)-(\\d+)-(\\d+)\",\"$3.$2.$1\")",
       "_xlfn.ORG.LIBREOFFICE.REGEX(\"2024-01-15\",\"(\\d+)-(\\d+)-(\\d+)\",\"$3.$2.$1\")"},
      {"REGEXTEST(B3,\"^c.e\")", "NOT(ISNA(_xlfn.ORG.LIBREOFFICE.REGEX(B3,\"^c.e\")))"},
      {"SUM(INDEX(GROUPBY(B1:B9,A1:A9,SUM),0,2))", "2*SUM(A1:A9)"},
      {"ROWS(GROUPBY(B1:B9,A1:A9,SUM))", "SUMPRODUCT(1/COUNTIF(B1:B9,B1:B9))+1"},
      {"INDEX(GROUPBY(B1:B9,E1:E9,MAX,,0,-2),1,1)", "INDEX(B1:B9,MATCH(MAX(E1:E9),E1:E9,0))"},
      {"INDEX(GROUPBY(B1:B9,E1:E9,AVERAGE,,0,2),1,2)", "MIN(E2,AVERAGE(E1,E5),E3,E4,E6,E7,E8,E9)"},
      {"INDEX(GROUPBY(B1:B9,E1:E9,AVERAGE),9,2)", "AVERAGE(E1:E9)"},
      {"PERCENTOF(E1:E5,E1:E10)", "SUM(E1:E5)/SUM(E1:E10)"},
      {"PERCENTOF(A1:A10*(E1:E10>0),A1:A10)", "SUMIF(E1:E10,\">0\",A1:A10)/SUM(A1:A10)"},
  };
  // With ten values these are the first, one from the middle and the last, so both ends of the
  // sorted array are read.
  for (int k : {1, 4, 10}) {
    e.emplace_back("INDEX(SORT(E1:E10)," + std::to_string(k) + ")", "SMALL(E1:E10," + std::to_string(k) + ")");
    e.emplace_back("INDEX(SORT(E1:E10,1,-1)," + std::to_string(k) + ")", "LARGE(E1:E10," + std::to_string(k) + ")");
  }
  // LibreOffice reads a span of sheets in quotes as an unknown name, and one over whole rows or columns,
  // or written last sheet first, as the last sheet alone: it is given the sheets one by one.
  for (const char* fn : {"SUM", "COUNT", "COUNTA", "AVERAGEA", "MAX", "MIN", "PRODUCT", "STDEV", "VARPA"}) {
    // A std::string is needed so that + joins the pieces; two char pointers cannot be added.
    const std::string f(fn);
    // The rows 1 and 2 of S1, S2 and S3 make 13, 30 and 300 for SUM, so the result is 343. Taking
    // the last sheet alone would give 300 and show at once.
    e.emplace_back(f + "(S1:S3!$1:$2)", f + "(S1!$1:$2,S2!$1:$2,S3!$1:$2)");
    // The span is written from the last sheet to the first and must mean the same three sheets as
    // S1:S3.
    e.emplace_back(f + "(S3:S1!A:A)", f + "(S1!A:A,S2!A:A,S3!A:A)");
    // A span whose sheet names contain blanks has one pair of quotes around both names. B3 of the
    // second sheet is empty, so COUNT gives 3 and not 4.
    e.emplace_back(f + "('Q Apr:Q May'!B2:B3)", f + "('Q Apr'!B2:B3,'Q May'!B2:B3)");
    e.emplace_back(f + "('Q Apr:Q May'!B:B)", f + "('Q Apr'!B:B,'Q May'!B:B)");
  }
  return e;
}

// Formulas whose result LibreOffice gives differently from the spreadsheet program that the engine
// imitates; each line says how.
struct Departure {
  // Compared with the start of the engine's formula, so the length sets how much is left out:
  // "TBILL" covers three functions, while a text with its closing bracket covers one formula. It
  // is anchored at the start, which is why "DURATION(" does not cover MDURATION and each has an
  // entry.
  std::string_view formula_prefix;
  // Meant for the reader only; departs() looks at the prefix alone.
  std::string_view why;
};
// The order matters to the reader, since "as above" points to the entries before it. A prefix also
// takes out any formula added later that begins the same way, so it should be as long as the
// difference allows.
constexpr Departure departures[] = {
    {"MROUND(-", "LibreOffice rounds a negative number to a positive multiple; the imitated program says #NUM!"},
    {"ROUND(2.5,1E+6)", "LibreOffice refuses a huge count of places; the imitated program leaves the number"},
    {"GEOMEAN(C1:C9)", "LibreOffice takes a 0 among the data; the imitated program says #NUM!"},
    {"PERCENTRANK(", "LibreOffice 7.4 rounds the last shown digit; the imitated program cuts it"},
    {"RANK(99,", "LibreOffice ranks a number that is not among the data; the imitated program says #N/A"},
    {"_xlfn.RANK.AVG(99,", "as RANK"},
    {"COUNTIF(C1:C10,3)", "LibreOffice's number criterion passes over the text \"3\""},
    {"VLOOKUP(\"5\",", "LibreOffice finds the number 5 for the text \"5\""},
    {"MATCH(3,A1:A10,-1)", "data not in the declared order: where the search by halves ends is not defined"},
    {"CODE(B6)", "LibreOffice gives the first byte of the UTF-8 form; the imitated program the Windows code"},
    {"CODE(B10)", "LibreOffice gives 0 for an empty text; the imitated program #VALUE!"},
    {"FIND(\"\",", "LibreOffice refuses an empty search text; the imitated program finds it at the start"},
    {"TEXT(2.5,\"yyyy", "dates before March 1900: LibreOffice counts without the 29 February 1900"},
    {"TEXT(0.125,\"yyyy", "as above"},
    {"TEXT(2.5,\"d mmm", "as above"},
    {"TEXT(0.125,\"d mmm", "as above"},
    {"TEXT(-1234.567,\"0.0,,\")", "LibreOffice drops the sign of a negative number shown as zero"},
    {"TEXT(-1234.567,\"yyyy",
     "LibreOffice's calendar goes on before 1900; the imitated program has no date before its first day"},
    {"TEXT(-1234.567,\"d mmm", "as above"},
    {"TEXT(-1234.567,\"h:mm", "as above, and LibreOffice's clock below zero"},
    {"TEXT(-1,\"", "as above"},
    {"TEXT(-0.25,\"", "as above"},
    {"TEXT(0.999988,\"yyyy", "day 0 of the imitated program is 0 January 1900; LibreOffice's is 30 December 1899"},
    {"TEXT(0.999988,\"d mmm", "as above"},
    {"TEXT(0.999988,\"hh:mm:ss\")", "LibreOffice cuts a fraction of a second off; the imitated program rounds it"},
    {"TEXT(2958466,\"", "LibreOffice's calendar goes past 9999 and refuses elapsed time there; the imitated program's "
                        "calendar ends with 31 December 9999, and elapsed time has no end"},
    {"TEXT(123456789,\"", "as above"},
    {"TEXT(2958465.5,\"[", "as above"},
    {"TEXT(2958465.99,\"[", "as above"},
    {"SEARCH(\"x\",\"😀x\")",
     "LibreOffice counts a character past U+FFFF once; the imitated program counts its two UTF-16 units"},
    {"DOLLAR(-", "LibreOffice writes negative amounts with a minus sign; the imitated program in parentheses"},
    {"YEAR(1)", "dates before March 1900, as above"},
    {"MONTH(1)", "as above"},
    {"DAY(1)", "as above"},
    {"DAY(60)", "as above"},
    {"EDATE(60,", "as above"},
    {"EOMONTH(31,-1)", "LibreOffice goes before 1900; the imitated program says #NUM!"},
    {"IRR({-70000,12000,15000})", "LibreOffice settles on the root below -100%"},
    {"COUNTIF(C1:C10,TRUE)", "LibreOffice holds TRUE as the number 1"},
    {"TRUE>1", "as above"},
    {"_xlfn.ISOWEEKNUM(1)", "dates before March 1900, as above"},
    {"CONVERT(1,\"ly", "LibreOffice's light year is an older, shorter one"},
    {"_xlfn.BITAND(2.5,", "LibreOffice cuts a fraction off; the imitated program says #NUM!"},
    {"_xlfn.BITOR(2.5,", "as above"},
    {"_xlfn.BITXOR(2.5,", "as above"},
    {"_xlfn.BITLSHIFT(5,60)", "LibreOffice shifts by more than 53 places; the imitated program says #NUM!"},
    {"_xlfn.BITRSHIFT(5,54)", "as above"},
    {"SUMXMY2(C1:C9,", "LibreOffice refuses text among the pairs; the imitated program passes over them"},
    {"_xlfn.HYPGEOM.DIST(1,4,18,20,",
     "LibreOffice answers 0 for a count of successes that cannot occur; the imitated program #NUM!"},
    {"IMSUM(\"1+i\",\"2+j\")", "LibreOffice mixes the suffixes i and j; the imitated program says #VALUE!"},
    {"CONVERT(1,\"MTON\"", "LibreOffice's measurement ton is a thousand times too small"},
    {"CONVERT(1,\"Picapt2\"", "LibreOffice does not know this name of the square pica"},
    {"CONVERT(1,\"p\",\"at\")", "LibreOffice does not know these names of the pascal and the atmosphere"},
    {"TBILL", "LibreOffice counts the days of a Treasury bill its own way; the imitated program's published examples "
              "count actual days"},
    {"DURATION(", "LibreOffice times the payments its own way; the imitated program's published examples hold"},
    {"MDURATION(", "LibreOffice times the payments its own way; the imitated program's published examples hold"},
    {"PRICE(D3,D7,",
     "one coupon or less to redemption: LibreOffice compounds where the imitated program discounts simply"},
    {"PRICE(D5,45473,",
     "one coupon or less to redemption: LibreOffice compounds where the imitated program discounts simply"},
    {"PRICE(D1,D10,0,0.05,100,1)",
     "one coupon or less to redemption: LibreOffice compounds where the imitated program discounts simply"},
    {"YIELD(D3,D7,",
     "one coupon or less to redemption: LibreOffice compounds where the imitated program discounts simply"},
    {"YIELD(D5,45473,",
     "one coupon or less to redemption: LibreOffice compounds where the imitated program discounts simply"},
    {"YIELD(D1,D10,0.05,101,100,1)",
     "one coupon or less to redemption: LibreOffice compounds where the imitated program discounts simply"},
    {"ACCRINT(D1,D3,D8,0.1,1000,4,", "LibreOffice lacks the calculation-method argument"},
    {"ACCRINT(D1,D10,D8,0.1,1000,4,", "LibreOffice lacks the calculation-method argument"},
    {"ACCRINT(D1,D3,D8,0.1,1000,2,1)",
     "LibreOffice takes a year fraction where the imitated program adds up coupon periods"},
    {"ACCRINT(40000,40100,45000,0.1,1000,2,1)",
     "LibreOffice takes a year fraction where the imitated program adds up coupon periods"},
    {"REPLACEB(\"abcdef\",6,9,",
     "LibreOffice refuses to replace bytes past the end; the imitated program replaces up to the end"},
    {"ODDLPRICE(D5,D10,D1,0.05,0.06,100,2,1)", "actual/actual: LibreOffice measures the odd last period by YEARFRAC; "
                                               "the published formula by quasi-coupon periods of their actual length"},
    {"ODDLPRICE(D2,D8,44900,0.05,0.06,100,2,1)", "as above"},
    {"ODDLPRICE(45000,D10,44800,0.05,0.06,100,2,1)", "as above"},
    {"ODDLYIELD(D5,D10,D1,0.05,98.5,100,2,1)", "as above"},
    {"ODDLYIELD(D2,D8,44900,0.05,98.5,100,2,1)", "as above"},
    {"ODDLYIELD(45000,D10,44800,0.05,98.5,100,2,1)", "as above"},
    {"FVSCHEDULE(5,C1:C3)", "LibreOffice skips a text in the schedule, where the imitated program gives #VALUE!"},
};

// The formulas the engine does not work out yet (it answers #N/IMPL or #ERROR!), each exactly. Any other
// formula not worked out fails the comparison, as does one of these once it is worked out: whoever makes a
// formula work takes it off this list.
const std::set<std::string> not_worked_out_yet = {
    // What elapsed time below zero shows as is not known here.
    "TEXT(-1,\"[h]:mm\")",
    "TEXT(-0.25,\"[h]:mm\")",
    "TEXT(-1,\"[mm]:ss\")",
    "TEXT(-0.25,\"[mm]:ss\")",
    "TEXT(-1,\"[h]:mm:ss.00\")",
    "TEXT(-0.25,\"[h]:mm:ss.00\")",
    "LINEST(E1:E3,{1;1;1})",
    "CONVERT(1,\"mmHg\",\"Pa\")",
    "CONVERT(1,\"admkn\",\"kn\")",
    "CONVERT(1,\"flb\",\"J\")",
    "CONVERT(1,\"kcal\",\"J\")",
    "COUPDAYBS(D3,D7,1)",
    "COUPDAYBS(D4,45716,1)",
    "COUPDAYBS(D3,D7,1,4)",
    "COUPDAYBS(D4,45716,1,4)",
    "COUPDAYBS(D3,D7,2)",
    "COUPDAYBS(D4,45716,2)",
    "COUPDAYBS(D3,D7,2,4)",
    "COUPDAYBS(D4,45716,2,4)",
    "COUPDAYBS(D3,D7,4)",
    "COUPDAYBS(D4,45716,4)",
    "COUPDAYBS(D3,D7,4,4)",
    "COUPDAYBS(D4,45716,4,4)",
    "COUPDAYSNC(D3,D7,1)",
    "COUPDAYSNC(D4,45716,1)",
    "COUPDAYSNC(D3,D7,1,4)",
    "COUPDAYSNC(D4,45716,1,4)",
    "COUPDAYSNC(D3,D7,2)",
    "COUPDAYSNC(D4,45716,2)",
    "COUPDAYSNC(D3,D7,2,4)",
    "COUPDAYSNC(D4,45716,2,4)",
    "COUPDAYSNC(D3,D7,4)",
    "COUPDAYSNC(D4,45716,4)",
    "COUPDAYSNC(D3,D7,4,4)",
    "COUPDAYSNC(D4,45716,4,4)",
    "PRICE(D3,D7,0.0575,0.065,100,2,0)",
    "PRICE(D4,45716,0.0575,0.065,100,2,0)",
    "YIELD(D3,D7,0.0575,95.04287,100,2,0)",
    "YIELD(D4,45716,0.0575,95.04287,100,2,0)",
    "DURATION(D3,D7,0.08,0.09,2,0)",
    "DURATION(D4,45716,0.08,0.09,2,0)",
    "MDURATION(D3,D7,0.08,0.09,4,0)",
    "MDURATION(D4,45716,0.08,0.09,4,0)",
    "ACCRINT(D1,D3,D8,0.1,1000,2,0)",
    "ACCRINT(D1,D10,D8,0.1,1000,2,0)",
    "ACCRINT(D3,D4,D10,0.1,1000,2,0)",
    "ACCRINT(D1,D3,D8,0.1,1000,4,0,FALSE)",
    "ACCRINT(D1,D10,D8,0.1,1000,4,0,FALSE)",
    "ACCRINTM(D3,D4,0.1,1000,0)",
    "DISC(D3,D4,97.5,100,0)",
    "INTRATE(D3,D4,97.5,100,0)",
    "RECEIVED(D3,D4,97.5,100,0)",
    "PRICEDISC(D3,D4,97.5,100,0)",
    "YIELDDISC(D3,D4,97.5,100,0)",
    "RECEIVED(D3,D4,1000,0.0575,0)",
    "PRICEDISC(D3,D4,0.0525,100,0)",
    "PRICEMAT(D5,45716,D1,0.061,0.061,0)",
    "YIELDMAT(D5,45716,D1,0.0625,100.0123,0)",
    "ACCRINTM(40000,45000,0.1,1000,1)",
    "DISC(40000,45000,97.5,100,1)",
    "INTRATE(40000,45000,97.5,100,1)",
    "RECEIVED(40000,45000,97.5,100,1)",
    "PRICEDISC(40000,45000,97.5,100,1)",
    "YIELDDISC(40000,45000,97.5,100,1)",
    "PRICEMAT(D5,45716,D1,0.061,0.061,1)",
    "YIELDMAT(D5,45716,D1,0.0625,100.0123,1)",
    "PRICE(D3,D7,0.0575,0.065,100,2,4)",
    "PRICE(D4,45716,0.0575,0.065,100,2,4)",
    "YIELD(D3,D7,0.0575,95.04287,100,2,4)",
    "YIELD(D4,45716,0.0575,95.04287,100,2,4)",
    "DURATION(D3,D7,0.08,0.09,2,4)",
    "DURATION(D4,45716,0.08,0.09,2,4)",
    "MDURATION(D3,D7,0.08,0.09,4,4)",
    "MDURATION(D4,45716,0.08,0.09,4,4)",
    "ACCRINT(D1,D3,D8,0.1,1000,2,4)",
    "ACCRINT(D1,D10,D8,0.1,1000,2,4)",
    "ACCRINT(D3,D4,D10,0.1,1000,2,4)",
    "ACCRINT(D1,D3,D8,0.1,1000,4,4,FALSE)",
    "ACCRINT(D1,D10,D8,0.1,1000,4,4,FALSE)",
    "ACCRINTM(D3,D4,0.1,1000,4)",
    "DISC(D3,D4,97.5,100,4)",
    "INTRATE(D3,D4,97.5,100,4)",
    "RECEIVED(D3,D4,97.5,100,4)",
    "PRICEDISC(D3,D4,97.5,100,4)",
    "YIELDDISC(D3,D4,97.5,100,4)",
    "RECEIVED(D3,D4,1000,0.0575,4)",
    "PRICEDISC(D3,D4,0.0525,100,4)",
    "PRICEMAT(D5,45716,D1,0.061,0.061,4)",
    "YIELDMAT(D5,45716,D1,0.0625,100.0123,4)",
};

// Takes the engine's text of the formula without "=" and compares it exactly, including case and
// blanks. The first prefix that fits decides.
bool departs(const std::string& formula) {
  for (const auto& d : departures)
    if (formula.starts_with(d.formula_prefix)) return true;
  return false;
}

// One result of LibreOffice as read from the listing. The value stays text for every kind and
// becomes a number only when two numbers are compared.
struct Reference {
  char kind;  // 'n', 's', 'e'
  std::string value;
};

// Turns a value of the engine into the form of the listing, the text as the result and the letter
// of the kind through the pointer, so both sides can be compared alike. A value that is none of
// the four alternatives gives '?' and an empty text.
std::string engine_text(const FormulaValue& v, char* kind) {
  if (auto* d = std::get_if<double>(&v)) {
    *kind = 'n';
    char buf[64];
    // Seventeen significant digits are enough for a double to come back unchanged through strtod,
    // so going through text costs nothing in the comparison.
    std::snprintf(buf, sizeof buf, "%.17g", *d);
    return buf;
  }
  if (auto* b = std::get_if<bool>(&v)) {
    *kind = 'n';
    // Truth values count as numbers, 1 and 0, because LibreOffice holds them so; a kind of their
    // own would make each logical result a disagreement.
    return *b ? "1" : "0";
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    *kind = 's';
    return *s;
  }
  if (auto* e = std::get_if<ErrorValue>(&v)) {
    *kind = 'e';
    return std::string(error_text(e->kind));
  }
  *kind = '?';
  return "";
}

bool numbers_agree(double a, double b, double relative, double absolute) {
  // Also settles equal infinities, whose difference is not a number and would fail both tests
  // below. If either value is not a number, all comparisons are false and the two do not agree.
  if (a == b) return true;
  // The larger magnitude sets the scale, so the order of the two arguments does not matter. At
  // 1e-9, results near 1000000 may differ by 0.001 and results near 1 by 0.000000001.
  const double scale = std::max(std::fabs(a), std::fabs(b));
  // The absolute limit is for results about 0, where the relative one shrinks with the values: 0
  // against 1e-13 differs by the whole of its scale and agrees only through the limit of 1e-12.
  return std::fabs(a - b) <= relative * scale || std::fabs(a - b) < absolute;
}

// LibreOffice's factors for customary units hold six or seven significant digits where the imitated
// program's are exact by definition (a pound is 0.45359237 kg); unit conversions are compared to that.
// Near a rate of 0 the rate solvers stop within about 1e-9 of the rate (LibreOffice's answer for a rate of
// exactly 0 may be 5e-10), so there rates are compared to 1e-8; further from 0 the relative tolerance holds.
double absolute_tolerance(const std::string& formula, double a, double b) {
  // Both values must be small. If one side found 0 and the other 0.01, the wider limit would not
  // apply and the difference would show.
  const bool near_zero = std::fabs(a) < 1e-4 && std::fabs(b) < 1e-4;
  // The names are matched at the start of the formula, so "IRR(" covers neither XIRR, which has
  // its own entry, nor MIRR, and "RATE(" does not cover INTRATE. With answers 0 and 5e-10 the
  // relative test fails, but the difference is below 1e-8 and they agree.
  for (const char* solver : {"RATE(", "IRR(", "XIRR(", "YIELD("})
    if (near_zero && formula.starts_with(solver)) return 1e-8;
  return 1e-12;
}

// Gives the share of the larger value by which two numbers may differ. It is chosen by the
// beginning of the engine's formula, so a conversion nested in another function gets the general
// limit.
double relative_tolerance(const std::string& formula) {
  if (formula.starts_with("CONVERT(")) return 1e-5;
  // LibreOffice's and the imitated program's Bessel functions hold about eight digits (the engine's are exact).
  if (formula.starts_with("BESSEL")) return 1e-7;
  return 1e-9;
}

// Both sides work from one and the same workbook file, and the row ties everything together: probe
// i stands in row i+1, its LibreOffice form in column H and, where the two differ, its engine form
// in column J. The listing is read into a map by cell name, then the engine loads the file,
// recalculates it and is compared row by row.
TEST(Differential, EngineAgreesWithLibreOffice) {
  const char* script = DALMET_REFERENCE_RECALC;
  SKIP_WITHOUT_LIBREOFFICE();

  // The process number keeps test runs at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("formula_differential_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto book = dir / "generated.xlsx";
  // Each probe: the formula the engine calculates, and the one LibreOffice calculates (mostly the same).
  std::vector<std::pair<std::string, std::string>> probes;
  // One text serves both sides here; the equal halves later tell the test to look in column H for
  // the engine's result too.
  for (auto& f : generated_formulas()) probes.emplace_back(f, f);
  for (auto& pair : equivalent_formulas()) probes.push_back(std::move(pair));
  std::vector<std::string> formulas;
  // Holds the engine's form at the same index as in probes. The lists of departures and of
  // formulas not worked out, the tolerances and the messages all go by this text.
  for (const auto& [ours, theirs] : probes) formulas.push_back(ours);
  {
    lxw_workbook* wb = workbook_new(book.c_str());
    // Must be the first sheet, because the engine's results are fetched from the sheet with index
    // 0.
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Data");
    for (size_t r = 0; r < data_block.size(); ++r)
      for (size_t c = 0; c < data_block[r].size(); ++c) {
        const std::string& v = data_block[r][c];
        const auto row = static_cast<lxw_row_t>(r);
        const auto col = static_cast<lxw_col_t>(c);
        // Nothing is written for an empty entry, so the cell is truly blank and not an empty text;
        // COUNTA, ISBLANK and the probes with C3 depend on the difference.
        if (v.empty()) continue;
        // The entry decides the type of the cell. "#N/A" is written as the formula =NA() to make a
        // real error, an apostrophe in front forces text, so '3 is the text "3", and an entry is a
        // number only if strtod reads it to its last character: 45292 is one, a-b is not.
        if (v == "TRUE") worksheet_write_boolean(ws, row, col, 1, nullptr);
        else if (v == "#N/A")
          worksheet_write_formula(ws, row, col, "=NA()", nullptr);
        else if (v.front() == '\'')
          worksheet_write_string(ws, row, col, v.substr(1).c_str(), nullptr);
        else if (char* end = nullptr; std::strtod(v.c_str(), &end), *end == '\0')
          worksheet_write_number(ws, row, col, std::strtod(v.c_str(), nullptr), nullptr);
        else
          worksheet_write_string(ws, row, col, v.c_str(), nullptr);
      }
    // Does the same for a cell given by name, and takes an entry with a leading "=" as a formula.
    // It looks at the first character, so an entry here must not be empty; a cell that should stay
    // blank is just not listed.
    auto put = [](lxw_worksheet* sheet, const char* cell, const std::string& v) {
      const auto at = parse_cell_name(cell);
      // The parser counts rows and columns from 1 and the workbook library from 0.
      const auto row = static_cast<lxw_row_t>(at->row - 1);
      const auto col = static_cast<lxw_col_t>(at->col - 1);
      if (v == "TRUE") worksheet_write_boolean(sheet, row, col, 1, nullptr);
      else if (v.front() == '=')
        worksheet_write_formula(sheet, row, col, v.c_str(), nullptr);
      else if (char* end = nullptr; std::strtod(v.c_str(), &end), *end == '\0')
        worksheet_write_number(sheet, row, col, std::strtod(v.c_str(), nullptr), nullptr);
      else
        worksheet_write_string(sheet, row, col, v.c_str(), nullptr);
    };
    // The sheets are created in this order, and a span such as S1:S3 means the sheets that stand
    // between its ends. A sheet put in between them would join every such result, and S2 must stay
    // in the middle. The data of each sheet have their own size, so a result shows which sheets
    // went into it.
    const std::vector<std::pair<const char*, std::vector<std::pair<const char*, std::string>>>> more_sheets = {
        {"S1", {{"A1", "1"}, {"A2", "2"}, {"A3", "3"}, {"A4", "4"}, {"A5", "5"}, {"B2", "10"}}},
        {"S2", {{"A1", "10"}, {"A2", "x"}, {"A4", "n/a"}, {"A5", "=S1!A3*10"}, {"B2", "20"}}},
        {"S3", {{"A1", "100"}, {"A2", "200"}, {"A3", "300"}, {"A4", "400"}, {"A5", "500"}, {"B2", "t"}}},
        {"Q Apr", {{"B2", "5"}, {"B3", "1.5"}}},
        {"Q May", {{"B2", "7"}}},
        {"T",
         {{"A1", "Item"},
          {"B1", "Line [net]"},
          {"C1", "Tax #"},
          {"D1", "Owner's"},
          {"E1", "a]b"},
          {"A2", "pen"},
          {"B2", "20"},
          {"C2", "2"},
          {"D2", "200"},
          {"E2", "7"},
          {"A3", "ink"},
          {"B3", "27"},
          {"C3", "3.5"},
          {"D3", "300"},
          {"E3", "x"}}},
    };
    for (const auto& [name, cells] : more_sheets) {
      lxw_worksheet* sheet = workbook_add_worksheet(wb, name);
      // The string_view makes this a comparison of text; the names are char pointers.
      if (std::string_view(name) == "T") {
        lxw_table_options options{};
        options.name = const_cast<char*>("Items");
        // The vector has its full size from the start and does not grow, so the addresses
        // collected in the loop stay valid until the table has been added.
        std::vector<lxw_table_column> columns(5);
        std::vector<lxw_table_column*> listed;
        for (size_t i = 0; i < columns.size(); ++i) {
          // The first five entries of the sheet must be its header cells in column order, as they
          // name the columns of the table. The cast is only for the C structure; the text is the
          // one stored in more_sheets.
          columns[i].header = const_cast<char*>(cells[i].second.c_str());
          listed.push_back(&columns[i]);
        }
        // The library finds the end of the list of columns by this null pointer.
        listed.push_back(nullptr);
        options.columns = listed.data();
        // Rows 0 to 2 and columns 0 to 4 are A1:E3, the headers and two rows of data. This has to
        // be changed together with the cells of the sheet.
        ASSERT_EQ(worksheet_add_table(sheet, 0, 0, 2, 4, &options), LXW_NO_ERROR);
      }
      for (const auto& [cell, v] : cells) put(sheet, cell, v);
    }
    for (size_t i = 0; i < probes.size(); ++i) {
      const auto& [ours, theirs] = probes[i];
      // Column 7 counted from 0 is H. The probes share the sheet with the data in A to E, so a
      // probe that took in a whole row of this sheet would include itself or others; the whole-row
      // references are therefore to other sheets.
      worksheet_write_formula(ws, static_cast<lxw_row_t>(i), 7, ("=" + theirs).c_str(), nullptr);
      // Column 9 is J. Only a probe with two forms needs it; LibreOffice's value there is not
      // used, as its results are looked up in column H alone.
      if (ours != theirs) worksheet_write_formula(ws, static_cast<lxw_row_t>(i), 9, ("=" + ours).c_str(), nullptr);
    }
    // Closing writes the file and frees the workbook with its sheets, so it must be done before
    // the script opens the file and no sheet may be used afterwards.
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }

  const auto listing = dir / "results.tsv";
  // The script gets a profile directory inside the temporary one and the workbook, and its
  // standard output becomes the listing; its error output is dropped.
  const std::string command = std::string("/usr/bin/python3 ") + script + " " + (dir / "profile").string() + " " +
                              book.string() + " > " + listing.string() + " 2>/dev/null";
  const int status = std::system(command.c_str());
  // Exit code 3 is kept for a missing Python bridge and is no failure of the comparison. The code
  // may be read only once WIFEXITED has shown that the process ended normally.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
    // The directory is removed first, since both FAIL and GTEST_SKIP leave the test at once. Where
    // LibreOffice is required, the missing bridge is a failure, so that the comparison cannot drop
    // out unnoticed.
    std::filesystem::remove_all(dir);
    if (test_support::libreoffice_required()) FAIL() << "LibreOffice's Python bridge is not available under CI";
    GTEST_SKIP() << "LibreOffice's Python bridge is not available";
  }
  ASSERT_EQ(status, 0) << command;
  // The cell name alone is the key. That is enough because only the first sheet has anything in
  // column H.
  std::map<std::string, Reference> reference;
  {
    std::ifstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string path, cell, kind, value;
      std::getline(fields, path, '\t');
      std::getline(fields, cell, '\t');
      std::getline(fields, kind, '\t');
      // The value is read to the end of the line and not to the next tab, so a text that contains
      // tabs stays whole.
      std::getline(fields, value);
      reference[cell] = Reference{kind.empty() ? '?' : kind[0], value};
    }
  }
  std::ifstream in(book, std::ios::binary);
  // The inner brackets around the first argument keep the line from being read as the declaration
  // of a function.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // By now the listing is in the map and the workbook in memory, so neither file is needed any
  // more.
  std::filesystem::remove_all(dir);
  auto loaded = load_xlsx(bytes, "generated", "en", "UTC");
  ASSERT_TRUE(loaded) << loaded.error();
  auto model = Model::from_loaded(std::move(*loaded), "en");
  ASSERT_TRUE(model);
  // Has to run before any cell is read, so that the values compared are the engine's own results.
  model->evaluate();

  // Each formula ends in exactly one of compared, not_worked_out and left_out, so these three add
  // up to the number of formulas; agreed is a part of compared.
  size_t compared = 0, agreed = 0, not_worked_out = 0, left_out = 0;
  std::vector<std::string> disagreements;
  std::set<std::string> unlisted_not_worked_out, listed_but_worked_out;
  // Keeps the list free of dead entries: one whose formula was changed or removed above would
  // otherwise stay unnoticed, as nothing would ever match it. ADD_FAILURE lets the test go on, so
  // all such entries are reported in one run.
  for (const auto& listed : not_worked_out_yet)
    if (std::find(formulas.begin(), formulas.end(), listed) == formulas.end())
      ADD_FAILURE() << "listed as not worked out, but no longer probed: " << listed;
  for (size_t i = 0; i < formulas.size(); ++i) {
    const std::string cell = "H" + std::to_string(i + 1);
    const auto ref = reference.find(cell);
    // A missing row means the listing is incomplete, and the test stops here instead of comparing
    // the rest.
    ASSERT_NE(ref, reference.end()) << "LibreOffice gave no result for " << formulas[i];
    // These columns count from 1, so 8 is H and 10 is J, the same cells that were written as 7 and
    // 9.
    const std::int32_t engine_column = probes[i].first == probes[i].second ? 8 : 10;
    auto content = model->cell(0, static_cast<std::int32_t>(i + 1), engine_column);
    // Checks that the lookup succeeded, that there is a cell and that it was loaded as a formula;
    // a bare stored value would say nothing about the engine.
    ASSERT_TRUE(content && *content && (*content)->is_formula) << formulas[i];
    char kind = '?';
    const std::string ours = engine_text((*content)->value, &kind);
    // These two errors mean that the engine gave no answer. They are sorted out before the
    // departures, so a formula LibreOffice is known to treat differently must still be worked out
    // or be on the list.
    if (kind == 'e' && (ours == "#N/IMPL" || ours == "#ERROR!")) {
      ++not_worked_out;
      if (!not_worked_out_yet.contains(formulas[i])) unlisted_not_worked_out.insert(formulas[i]);
      continue;
    }
    // Stands before the check for departures because a formula can be on both lists, as
    // TEXT(-1,"[h]:mm") is. Otherwise it would be left out without a word on the day it begins to
    // work.
    if (not_worked_out_yet.contains(formulas[i])) listed_but_worked_out.insert(formulas[i]);
    if (departs(formulas[i])) {
      ++left_out;
      continue;
    }
    ++compared;
    const Reference& theirs = ref->second;
    // The kinds have to match first: a number never agrees with a text that looks the same. For
    // two errors this is already the whole comparison.
    bool same = kind == theirs.kind;
    if (same && kind == 'n') {
      const double a = std::strtod(ours.c_str(), nullptr), b = std::strtod(theirs.value.c_str(), nullptr);
      same = numbers_agree(a, b, relative_tolerance(formulas[i]), absolute_tolerance(formulas[i], a, b));
    } else if (same && kind == 's') {
      // Texts must be equal to the last byte; there is no tolerance for case, blanks or digits
      // shown.
      same = ours == theirs.value;
    }
    // LibreOffice writes some errors its own way ("Err:502"); the kind of error is not compared.
    if (same) ++agreed;
    else
      disagreements.push_back(formulas[i] + ": engine " + ours + ", LibreOffice " + theirs.value);
  }
  // Printed on success as well, so a growing number of formulas left out or not worked out can be
  // seen although the test passes. The share is given as 0 if nothing was compared, which avoids a
  // division by zero.
  std::printf("differential: %zu formulas, %zu compared, %zu agree (%.1f%%), %zu not worked out, %zu left out\n",
              formulas.size(), compared, agreed,
              compared ? 100.0 * static_cast<double>(agreed) / static_cast<double>(compared) : 0.0, not_worked_out,
              left_out);
  std::string listing_text;
  // All disagreements go into one message, so a single run shows the full extent of a change.
  for (const auto& d : disagreements) listing_text += "  " + d + "\n";
  EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " disagreements:\n" << listing_text;
  // Comparing with an empty set makes the failure print the formulas themselves. A new probe that
  // the engine cannot work out fails here until it is put on the list.
  EXPECT_EQ(unlisted_not_worked_out, std::set<std::string>{}) << "formulas that stopped being worked out";
  EXPECT_EQ(listed_but_worked_out, std::set<std::string>{}) << "worked out now: take them off not_worked_out_yet";
}

}  // namespace
}  // namespace formula
