// Formulas as the file format stores them: newer functions and bound names carry their prefixes when
// written, and the parser reads the stored form as the same formula.
#include "formula/file_prefixes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/parser.h"

namespace formula {
namespace {

struct Case {
  const char* typed;
  const char* stored;
};

const std::vector<Case> cases = {
    // Newer functions, in any letter case; older ones stay bare.
    {"XLOOKUP(A1,B:B,C:C)", "_xlfn.XLOOKUP(A1,B:B,C:C)"},
    {"IFS(A1>1,\"IFS(\",TRUE,concat(A1))", "_xlfn.IFS(A1>1,\"IFS(\",TRUE,_xlfn.concat(A1))"},
    {"TEXTJOIN(\",\",TRUE,'IFS(x'!A1:A3)", "_xlfn.TEXTJOIN(\",\",TRUE,'IFS(x'!A1:A3)"},
    {"STDEV.S(A1:A3)+SUM(A1)+ISO.CEILING(2)+ECMA.CEILING(2,1)",
     "_xlfn.STDEV.S(A1:A3)+SUM(A1)+ISO.CEILING(2)+ECMA.CEILING(2,1)"},
    {"SORT(FILTER(A1:A9,A1:A9>0))", "_xlfn._xlws.SORT(_xlfn._xlws.FILTER(A1:A9,A1:A9>0))"},
    {"MAP(A1:A3,LAMBDA(v,v*2))", "_xlfn.MAP(A1:A3,_xlfn.LAMBDA(_xlpm.v,_xlpm.v*2))"},
    {"GROUPBY(A1:A9,B1:B9,SUM)+PERCENTOF(A1,A2)", "_xlfn.GROUPBY(A1:A9,B1:B9,SUM)+_xlfn.PERCENTOF(A1,A2)"},
    // A prefix already written is written as the table says; a prefixed name the table lacks is kept.
    {"_xlfn.XLOOKUP(1,A:A,B:B)+_xlfn.FILTER(A1:A2,B1:B2)", "_xlfn.XLOOKUP(1,A:A,B:B)+_xlfn._xlws.FILTER(A1:A2,B1:B2)"},
    {"_xlfn.SUM(A1)+_xlfn.NEWFUNC(1)+_xludf.MYSORT(A1)+MYIFS(1)",
     "SUM(A1)+_xlfn.NEWFUNC(1)+_xludf.MYSORT(A1)+MYIFS(1)"},
    // Names LET binds and LAMBDA's parameters, where they are bound and wherever they are used.
    {"LET(x,1,x+1)", "_xlfn.LET(_xlpm.x,1,_xlpm.x+1)"},
    {"LET( rate , 0.1 , total, A1*(1+Rate), ROUND(total,2))",
     "_xlfn.LET( _xlpm.rate , 0.1 , _xlpm.total, A1*(1+_xlpm.Rate), ROUND(_xlpm.total,2))"},
    {"LET(f,LAMBDA(a,b,a*b),f(2,3))", "_xlfn.LET(_xlpm.f,_xlfn.LAMBDA(_xlpm.a,_xlpm.b,_xlpm.a*_xlpm.b),_xlpm.f(2,3))"},
    {"MAP(A1:A2,LAMBDA(x,x+1))+x", "_xlfn.MAP(A1:A2,_xlfn.LAMBDA(_xlpm.x,_xlpm.x+1))+x"},
    {"_xlfn.LET(_xlpm.x,2,_xlpm.x*x)", "_xlfn.LET(_xlpm.x,2,_xlpm.x*_xlpm.x)"},
    {"LET(größe,2,größe^2)", "_xlfn.LET(_xlpm.größe,2,_xlpm.größe^2)"},
    // A bound name never reaches into references, errors, texts, sheets or tables that spell it.
    {"MAP(B1:B2,LAMBDA(a,a+$A$1+SUM(A:A)+SUM(A1:A2)))",
     "_xlfn.MAP(B1:B2,_xlfn.LAMBDA(_xlpm.a,_xlpm.a+$A$1+SUM(A:A)+SUM(A1:A2)))"},
    {"LET(n,1,IFERROR(n,#N/A)&\"n\"&n!B1&'n'!B2)", "_xlfn.LET(_xlpm.n,1,IFERROR(_xlpm.n,#N/A)&\"n\"&n!B1&'n'!B2)"},
    {"LET(Sales,1,Sales+Sales[Total]+Sales!B1)", "_xlfn.LET(_xlpm.Sales,1,_xlpm.Sales+Sales[Total]+Sales!B1)"},
    {"LET(x,{1,2;3,4},SUM(x))", "_xlfn.LET(_xlpm.x,{1,2;3,4},SUM(_xlpm.x))"},
    {"Sales[[#This Row],[IFS(]]*2+Items[Line '[net']]", "Sales[[#This Row],[IFS(]]*2+Items[Line '[net']]"},
    {"1.5E+3+XOR(TRUE)", "1.5E+3+_xlfn.XOR(TRUE)"},
    // A spill reference is stored as ANCHORARRAY of its cell; an error is no spill.
    {"SUM(E1#)+ROWS($E$1#)*Data!A2#",
     "SUM(_xlfn.ANCHORARRAY(E1))+ROWS(_xlfn.ANCHORARRAY($E$1))*_xlfn.ANCHORARRAY(Data!A2)"},
    {"COUNT('it''s'!B2#,#N/A,#REF!)", "COUNT(_xlfn.ANCHORARRAY('it''s'!B2),#N/A,#REF!)"},
};

TEST(FilePrefixes, NewerFunctionsAndBoundNamesAreWrittenWithTheirPrefixes) {
  for (const auto& c : cases) EXPECT_EQ(with_file_prefixes(c.typed), c.stored) << c.typed;
}

// What is written reads back as the formula that was typed (a call of a bound name shows in the case it
// was bound in or upper case, as it was read from a file or typed).
TEST(FilePrefixes, TheStoredFormReadsAsTheTypedOne) {
  const ParseContext context{[](std::string_view) -> std::optional<std::uint32_t> { return 0u; }};
  for (const auto& c : cases) {
    auto typed = parse_formula(c.typed, context);
    auto stored = parse_formula(with_file_prefixes(c.typed), context);
    ASSERT_TRUE(typed) << c.typed;
    ASSERT_TRUE(stored) << c.stored;
    EXPECT_EQ(fold_case(formula_text(*stored)), fold_case(formula_text(*typed))) << c.typed;
  }
}

}  // namespace
}  // namespace formula
