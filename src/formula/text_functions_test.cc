// Text functions, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/text_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// Each pair holds a formula and the text its result must show, errors included. Lengths count
// characters, not UTF-8 bytes: LEN of "héllo" is 5 although é takes two bytes.
TEST(TextFunctions, ComputeAsExcelDoes) {
  // FIND respects case, while SEARCH ignores it and takes wildcards. A start argument does not
  // shift the answer: SEARCH from place 2 of "excel" still reports 4. The length limit covers
  // joining with & too, since 30000 and 3000 characters together give #VALUE!.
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

// The halves 2.5 and 0.125 are exact in binary, so they are true ties: rounding ties to even would
// show 2 and 0.12 instead of 3 and 0.13.
TEST(ShownNumbers, RoundHalvesAwayFromZeroAndDropBinaryNoise) {
  // In plain doubles 0.1+0.2-0.3 leaves about 5.6E-17, which has to come out as 0. The last case
  // guards the other side: 3-1E-14 is a real difference, and too eager a cleanup would turn it
  // into 3.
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

// Arguments at the ends of what a function takes: dates past the calendar, numbers near the largest
// double, texts that grow when their case is folded, places and code points that do not exist.
TEST(FunctionEdges, ArgumentsAtTheEndsOfTheirRange) {
  // Serial 2958465 is the last calendar day and may carry a time, but 2958466 fails in a date
  // format. Elapsed formats need no calendar: 123456789 days times 24 give 2962962936 hours, more
  // than a signed 32-bit integer holds. Rounding 1E+308 must not overflow through scaling by 100.
  // Places in "İstanbul" refer to the original text, even if folding lengthens it. 55357 and 57343
  // are surrogates, hence #N/A.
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

// A negative instance counts from the end, so both 2 and -1 cut "a-b-c" at its second dash. A
// third dash is merely not found, #N/A, but instance 4 exceeds the length of "abc" and gives
// #VALUE!.
TEST(TextFunctions, CutAtDelimiters) {
  // Splitting "a,b;c" both ways leaves the second row one piece short; the gap holds #N/A or the
  // pad argument. TEXTBEFORE and TEXTAFTER match an empty delimiter at the start, but TEXTSPLIT
  // rejects it.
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

// An expected #N/IMPL means the formula must report a case it does not work out, such as the
// apostrophe in ENCODEURL, instead of returning a guess.
TEST(TextFunctions, ByteFormsUrlsAndValuesWrittenAsText) {
  // ENCODEURL escapes the UTF-8 bytes of é, giving %C3%A9, though LENB counts it as one. Format 1
  // quotes texts and doubles their inner quotes. Errors are written out rather than passed on, so
  // C4 appears as #N/A inside the joined text.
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

}  // namespace
}  // namespace formula
