// LET, LAMBDA and the functions that apply one, each formula worked out over the sheet of
// tests/support/formula_cases.h.
#include "formula/lambda_functions.h"

#include <gtest/gtest.h>

#include "tests/support/formula_cases.h"

namespace formula {
namespace {

TEST(LambdaFunctions, NamesAndFunctionsWrittenInTheFormula) {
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

}  // namespace
}  // namespace formula
