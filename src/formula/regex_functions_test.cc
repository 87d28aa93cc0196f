// Regular expression functions, each formula worked out over the sheet of tests/support/formula_cases.h.
#include "formula/regex_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

TEST(RegexFunctions, MatchExtractAndReplace) {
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

}  // namespace
}  // namespace formula
