// The registry against the function table: every name has its row and its code, and a known name is
// never an unknown one.
#include "formula/function_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/calc_engine.h"
#include "tests/support/formula_cases.h"

namespace formula {
namespace {

// A function registered without its row, or a row marked implemented without code, is found here.
TEST(FunctionTable, EveryFunctionHasOneRowAndEveryImplementedRowItsCode) {
  EXPECT_EQ(function_table_faults(), std::vector<std::string>{});
}

// A name the spreadsheet program knows is never answered with #NAME?: a function it has that is not
// worked out here, or one the file marks as newer, leaves the cell not worked out.
TEST(FunctionTable, KnownButNotWorkedOutIsNeverAnUnknownName) {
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
    EXPECT_FALSE(error && (error->kind == CellError::Name || error->kind == CellError::NotImplemented)) << f.name;
  }
}

}  // namespace
}  // namespace formula
