#include "local_edit/formula_functions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/excel_names.h"
#include "formula/functions.h"

namespace local_edit::calc {
namespace {

using Names = std::vector<std::string>;

Names probe(const Names& names) {
  auto supported = supported_functions(names);
  EXPECT_TRUE(supported) << supported.error();
  return supported.value_or(Names{"<failed>"});
}

TEST(SupportedFunctions, KeepsTheNamesTheEngineWorksOutInTheirOwnSpelling) {
  struct Case {
    const char* what;
    Names names;
    Names expected;
  };
  const Case cases[] = {
      {"nothing asked", {}, {}},
      {"each letter case probed and returned as given", {"SUM", "sum", "Sum"}, {"SUM", "sum", "Sum"}},
      {"a name given twice comes back twice", {"ABS", "MAX", "ABS"}, {"ABS", "MAX", "ABS"}},
      {"a name nobody knows is left out", {"NOSUCHFUNCTION", "MIN"}, {"MIN"}},
      {"names that need arguments still count", {"VLOOKUP", "IF", "DATE"}, {"VLOOKUP", "IF", "DATE"}},
      {"functions of no arguments", {"PI", "TODAY", "TRUE"}, {"PI", "TODAY", "TRUE"}},
      {"dotted names", {"STDEV.S"}, {"STDEV.S"}},
      {"characters outside the rule are dropped silently",
       {"SU M", "SUM(", "SUM)", "A-B", "S\xC3\x9CM", "", "SUM;", "=SUM", "LEN"},
       {"LEN"}},
      {"a cell reference is no function", {"A1", "B2"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(probe(c.names), c.expected) << c.what;
}

TEST(SupportedFunctions, LooksAtTheFirstThousandNamesOnly) {
  Names names(kMaxProbedNames - 1, "NOPE");
  names.push_back("not a name");  // dropped, and not replaced by the valid name that follows
  names.push_back("SUM");
  EXPECT_EQ(probe(names), Names{});

  Names last_counts(kMaxProbedNames - 1, "NOPE");
  last_counts.push_back("SUM");
  last_counts.push_back("MAX");
  EXPECT_EQ(probe(last_counts), Names{"SUM"});
}

// The engine's own lists decide: every function it implements is reported, and a name it knows as a
// spreadsheet function but has not implemented is not.
TEST(SupportedFunctions, FollowsTheEnginesRegistry) {
  Names implemented;
  for (const auto& f : formula::all_functions()) implemented.emplace_back(f.name);
  ASSERT_FALSE(implemented.empty());
  EXPECT_EQ(probe(implemented), implemented);

  Names known_only;
  for (const char* name : {"CUBEVALUE", "CUBEMEMBER", "CALL", "EUROCONVERT", "IMAGE", "FILTERXML", "BESSELJ",
                           "DETECTLANGUAGE", "GETPIVOTDATA", "INFO"})
    if (formula::is_excel_function(name) && formula::find_function(name) == nullptr) known_only.emplace_back(name);
  ASSERT_FALSE(known_only.empty()) << "the engine implements every name this test tries; add others";
  EXPECT_EQ(probe(known_only), Names{});
}

}  // namespace
}  // namespace local_edit::calc
