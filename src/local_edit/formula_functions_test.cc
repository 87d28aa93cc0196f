/*
 * Probes lists of function names and compares what comes back, in order and spelling, with what
 * the engine's own table says. Fixed cases cover spelling, repeats and prefixes, a second test
 * covers the length limit, and the last takes its names from the table, so it follows the engine
 * as functions are added.
 */
#include "local_edit/formula_functions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formula/function_registry.h"
#include "formula/function_table.h"

namespace local_edit::calc {
namespace {

using Names = std::vector<std::string>;

Names probe(const Names& names) { return supported_functions(names); }

TEST(SupportedFunctions, KeepsTheNamesTheEngineWorksOutInTheirOwnSpelling) {
  struct Case {
    const char* what;
    Names names;
    Names expected;
  };
  // Results are compared as whole lists, so a changed order, a lost duplicate or altered letter
  // case fails a case.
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
      {"names as files spell them",
       {"_xlfn.XLOOKUP", "_xlfn._xlws.filter", "_xludf.SUM", "_xlfn.NOSUCHFUNCTION"},
       {"_xlfn.XLOOKUP", "_xlfn._xlws.filter"}},
  };
  for (const auto& c : cases) EXPECT_EQ(probe(c.names), c.expected) << c.what;
}

TEST(SupportedFunctions, LooksAtTheFirstThousandNamesOnly) {
  // 999 unknown names and one malformed name fill the limit of 1000, so SUM is the 1001st and is
  // not looked at.
  Names names(kMaxProbedNames - 1, "NOPE");
  names.push_back("not a name");  // dropped, and not replaced by the valid name that follows
  names.push_back("SUM");
  EXPECT_EQ(probe(names), Names{});

  // Here SUM is the 1000th name and is kept, while MAX is the 1001st and is not.
  Names last_counts(kMaxProbedNames - 1, "NOPE");
  last_counts.push_back("SUM");
  last_counts.push_back("MAX");
  EXPECT_EQ(probe(last_counts), Names{"SUM"});
}

// The function table decides: every function it marks implemented is reported, and a name it knows as a
// spreadsheet function but marks not implemented is not.
TEST(SupportedFunctions, FollowsTheFunctionTable) {
  Names implemented;
  for (const auto& f : formula::all_functions()) implemented.emplace_back(f.name);
  ASSERT_FALSE(implemented.empty());
  // This also requires the implemented functions to fit within `kMaxProbedNames`; with more, the
  // result would be cut short and the test would fail.
  EXPECT_EQ(probe(implemented), implemented);

  Names known_only;
  for (const auto& row : formula::function_rows())
    if (!row.implemented()) known_only.emplace_back(row.name);
  // An empty list would make the comparison below pass without testing anything.
  ASSERT_FALSE(known_only.empty()) << "the engine implements every function; this test has nothing to try";
  EXPECT_EQ(probe(known_only), Names{});
}

}  // namespace
}  // namespace local_edit::calc
