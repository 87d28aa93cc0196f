// Storing recalculated formula results in a workbook, so that reading the file back shows them: the
// cached value element of each formula cell that has a new result is rewritten in its worksheet part, in
// one streaming pass per part; every other event is written back as read, and sheets without new results
// are copied raw. The cells an array formula covers hold their part of its result without a formula of
// their own: they get their value too, and a cell element where the part has none.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "local_edit/xlsx_patch.h"

namespace local_edit {

// A formula result to store: a number (finite), a text, a boolean, or an error by its display text.
struct ComputedError {
  std::string text;  // such as "#DIV/0!"
  bool operator==(const ComputedError&) const = default;
};
using Computed = std::variant<double, std::string, bool, ComputedError>;

// Sheet name -> (row, column), both from 1 -> the result.
using ComputedResults = std::map<std::string, std::map<std::pair<std::uint32_t, std::uint32_t>, Computed>>;

}  // namespace local_edit

namespace local_edit::xlsx_patch {

// The (sheet name, worksheet part) pairs of the workbook, in workbook order; chart sheets and sheets
// without a worksheet relationship are left out.
util::Expected<std::vector<std::pair<std::string, std::string>>> worksheet_parts(const package::ZipPackage& package);

// The workbook with each result stored as the cached value of its formula cell, or of its cell of an array
// formula. Refuses a result for a
// sheet that the workbook has no worksheet of, so that nothing counts as stored that was not.
util::Expected<std::string> cache_results(std::string_view bytes, const ComputedResults& computed);
// The worksheet parts of the package rewritten with the results stored, by part name.
util::Expected<Replacements> cached_parts(const package::ZipPackage& zip, const ComputedResults& computed);

}  // namespace local_edit::xlsx_patch
