/*
 * Joins the function table with the code of the families by name and answers lookups from the
 * result. The data passes through three tables, each built once on first use: the registered code,
 * the joined list and an index by name that points into that list. The fault check reads the raw
 * code and rows instead of the joined list, because the join silently drops whatever does not
 * match.
 */
#include "formula/function_registry.h"

#include <unordered_map>

#include "formula/bond_functions.h"
#include "formula/complex_functions.h"
#include "formula/conversion_functions.h"
#include "formula/database_functions.h"
#include "formula/date_functions.h"
#include "formula/distribution_functions.h"
#include "formula/dynamic_array_functions.h"
#include "formula/financial_functions.h"
#include "formula/function_table.h"
#include "formula/group_functions.h"
#include "formula/information_functions.h"
#include "formula/lambda_functions.h"
#include "formula/logical_functions.h"
#include "formula/lookup_functions.h"
#include "formula/math_functions.h"
#include "formula/regex_functions.h"
#include "formula/regression_functions.h"
#include "formula/statistical_functions.h"
#include "formula/text_functions.h"
#include "formula/unit_conversion.h"

namespace formula {

namespace {

// The code of every family, in the order the families register it.
const std::vector<FunctionCode>& registered_code() {
  // The vector is complete before anyone sees it and never changes afterwards, which lets others
  // keep pointers to its elements.
  static const std::vector<FunctionCode> code = [] {
    std::vector<FunctionCode> t;
    add_math_functions(t);
    add_statistical_functions(t);
    add_logical_functions(t);
    add_lookup_functions(t);
    add_text_functions(t);
    add_date_functions(t);
    add_information_functions(t);
    add_financial_functions(t);
    add_distribution_functions(t);
    add_conversion_functions(t);
    add_database_functions(t);
    add_regression_functions(t);
    add_unit_conversion_functions(t);
    add_dynamic_array_functions(t);
    add_complex_functions(t);
    add_lambda_functions(t);
    add_bond_functions(t);
    add_regex_functions(t);
    add_group_functions(t);
    return t;
  }();
  return code;
}

}  // namespace

const std::vector<FunctionInfo>& all_functions() {
  static const std::vector<FunctionInfo> table = [] {
    std::unordered_map<std::string_view, const FunctionCode*> code;
    // emplace keeps the first entry for a name, so of two registrations the family added earlier
    // wins.
    for (const auto& c : registered_code()) code.emplace(c.name, &c);
    std::vector<FunctionInfo> t;
    for (const auto& row : function_rows()) {
      const auto it = code.find(row.name);
      // A row without code is reported by function_table_faults() and left unknown here.
      if (!row.implemented() || it == code.end()) continue;
      // Argument counts, letters and marks come from the row and only the two function pointers
      // from the code; one of these is null, depending on the constructor the family used. The
      // list keeps the order of the table's rows.
      t.push_back(FunctionInfo{row.name, row.min_args, row.max_args, it->second->eager, it->second->lazy, row.params,
                               row.has(kAreaLists), row.has(kAcrossSheets)});
    }
    return t;
  }();
  return table;
}

const FunctionInfo* find_function(std::string_view upper_name) {
  // The index holds pointers into the static list of all_functions(), so the FunctionInfo a caller
  // receives stays valid while the program runs.
  static const std::unordered_map<std::string_view, const FunctionInfo*> index = [] {
    std::unordered_map<std::string_view, const FunctionInfo*> m;
    for (const auto& f : all_functions()) m.emplace(f.name, &f);
    return m;
  }();
  const auto it = index.find(upper_name);
  return it == index.end() ? nullptr : it->second;
}

std::vector<std::string> function_table_faults() {
  std::vector<std::string> faults;
  std::unordered_map<std::string_view, int> code_count;
  for (const auto& c : registered_code()) {
    // Testing for exactly 2 reports a name once even if it is registered three times.
    if (++code_count[c.name] == 2) faults.push_back(std::string(c.name) + " has code registered twice");
    const FunctionRow* row = function_row(c.name);
    if (!row) faults.push_back(std::string(c.name) + " has code but no row in the function table");
    else if (!row->implemented())
      faults.push_back(std::string(c.name) + " has code but its row says it is not implemented");
  }
  std::string_view previous;
  for (const auto& row : function_rows()) {
    // Using <= rather than < also catches two neighbouring rows with the same name.
    if (row.name <= previous) faults.push_back(std::string(row.name) + " is out of order in the function table");
    previous = row.name;
    if (row.implemented() && !code_count.contains(row.name))
      faults.push_back(std::string(row.name) + " is marked implemented but has no code");
    // FunctionInfo::param() picks a letter by index and falls back on the last one, so an empty
    // string would leave it nothing to return.
    if (row.min_args > row.max_args || row.params.empty())
      faults.push_back(std::string(row.name) + " has no sound argument count or letters");
  }
  return faults;
}

// The prefix is already gone from name.upper, so without the user_defined test "_xludf.SUM" would
// pass for the built-in SUM.
bool is_implemented_function(std::string_view written) {
  const FunctionName name = read_function_name(written);
  return !name.user_defined && find_function(name.upper) != nullptr;
}

}  // namespace formula
