// Recalculation after a cell edit: the patched workbook is evaluated whole by the calculation engine, the
// cells to report back are chosen (the edited cells, and every formula cell whose result changed), the
// formula cells the engine cannot work out are listed, and the new results are stored in the file as
// cached values. Best effort: when it cannot calculate it logs why and leaves the change as it was.
//
//   auto changes = xlsx_patch::patch_package(workbook, sheet, edits);       // the workbook's package, open
//   auto calculated = local_edit::add_results(workbook, *changes, sheet, edits);
//   // calculated: none when nothing was calculated or the results could not be stored; else the changed
//   // worksheet parts in `changes` hold the results
//
// `with_results` does the same to a patched workbook's bytes.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "formula/calc_engine.h"
#include "local_edit/cell_edit.h"
#include "local_edit/result_cache.h"
#include "local_edit/xlsx_patch.h"
#include "util/log.h"

namespace local_edit {

struct ShownCell {
  std::string sheet;
  std::string cell;
  std::string text;
  bool calculated = true;

  nlohmann::ordered_json to_json() const;
  bool operator==(const ShownCell&) const = default;
};

// Why a formula cell was not worked out, for the note that lists such cells.
enum class NotWorkedOut : std::uint8_t {
  function,        // a function the calculator does not have
  other_workbook,  // a reference into another workbook
  circular,        // a circular reference
  other,           // anything else: too costly, unreadable, or reading a cell not worked out
};

struct Calculated {
  std::vector<ShownCell> shown;
  std::vector<std::string> uncalculated;  // "Sheet1!C4", byte order
  ComputedResults computed;
  std::set<NotWorkedOut> causes;  // of the uncalculated cells
};

// Workbooks larger than this are not calculated.
inline constexpr std::size_t kLargestCalculated = 26'214'400;

// The workbook is evaluated within `budget` (formula/budget.h); why nothing was calculated goes to `log`.
std::pair<std::string, std::optional<Calculated>> with_results(std::string bytes, std::string_view sheet,
                                                               const std::vector<CellEdit>& edits,
                                                               const formula::EvaluationBudget& budget = {},
                                                               const util::Log& log = {});

// The workbook `source` with `changes` in place is evaluated within `budget`, its package read where it
// stands; the worksheet parts with new results join `changes`. Why nothing was calculated goes to `log`.
std::optional<Calculated> add_results(const package::ZipPackage& source, xlsx_patch::PartChanges& changes,
                                      std::string_view sheet, const std::vector<CellEdit>& edits,
                                      const formula::EvaluationBudget& budget = {}, const util::Log& log = {});

// Steps of the recalculation without the caching: the `Calculated`, or why nothing was calculated.
util::Expected<Calculated> calculate_inner(std::string_view bytes, std::string_view sheet,
                                           const std::vector<CellEdit>& edits,
                                           const formula::EvaluationBudget& budget = {});

}  // namespace local_edit

namespace local_edit::calc {

// (sheet index, row, column) of the engine.
using CellKey = std::tuple<std::uint32_t, std::int32_t, std::int32_t>;

// Every formula cell of every worksheet with its formula value, by sheet, row, column.
std::map<CellKey, formula::FormulaValue> formula_values(const formula::Model& model);

// The position of the first worksheet named exactly `name`.
std::optional<std::uint32_t> sheet_index(const formula::Model& model, std::string_view name);

// False for a result the engine could not work out: none, a number that is not finite, or an error of the
// kinds that say the engine gave up (#ERROR!, #N/IMPL, #CIRC!).
bool worked_out(const formula::FormulaValue& value);

// Why the formula cell at `key` holds a value that is not worked out.
NotWorkedOut cause(const formula::Model& model, const CellKey& key, const formula::FormulaValue& value);

}  // namespace local_edit::calc
