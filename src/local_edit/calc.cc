/*
 * Finds what a cell edit did to a workbook's formulas by comparing the model's formula values from
 * before and after one evaluation. Both entry points that store results, one working on an open
 * package and one on raw bytes, load a model and pass it through the same comparison. That yields
 * cells to show, cells not worked out with their causes, and typed results keyed by sheet name,
 * row and column. The caching step then writes those results into the worksheets. If loading or
 * caching fails, the reason is logged and the caller gets no results.
 */
#include "local_edit/calc.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <span>

#include "local_edit/xlsx_patch.h"
#include "util/log.h"

namespace local_edit {
namespace calc {

std::map<CellKey, formula::FormulaValue> formula_values(const formula::Model& model) {
  std::map<CellKey, formula::FormulaValue> out;
  const auto names = model.sheet_names();
  for (std::uint32_t sheet = 0; sheet < names.size(); ++sheet) {
    auto cells = model.formula_cells(sheet);
    // A sheet whose formula cells cannot be listed adds no entries; the remaining sheets are still
    // collected.
    if (!cells) continue;
    for (auto& cell : *cells) out.emplace(CellKey{sheet, cell.row, cell.column}, std::move(cell.value));
  }
  return out;
}

// The comparison is case-sensitive, so "data" does not find "Data". The position returned is the
// sheet number used in CellKey.
std::optional<std::uint32_t> sheet_index(const formula::Model& model, std::string_view name) {
  const auto names = model.sheet_names();
  auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
  return static_cast<std::uint32_t>(found - names.begin());
}

bool worked_out(const formula::FormulaValue& value) {
  if (std::holds_alternative<formula::NotEvaluated>(value)) return false;
  if (const auto* number = std::get_if<double>(&value)) return std::isfinite(*number);
  if (const auto* error = std::get_if<formula::ErrorValue>(&value)) {
    // Other errors are genuine results: 1/0 gives #DIV/0!, which is shown and stored like a
    // number.
    return error->kind != formula::CellError::Error && error->kind != formula::CellError::NotImplemented &&
           error->kind != formula::CellError::Circular;
  }
  return true;
}

NotWorkedOut cause(const formula::Model& model, const CellKey& key, const formula::FormulaValue& value) {
  const auto& [sheet, row, column] = key;
  // Asked first because the link to another workbook is a property of the cell, not of its value.
  // A cell that merely reads such a cell falls through to the value and may end as `other`.
  if (model.reads_other_workbook(sheet, row, column)) return NotWorkedOut::other_workbook;
  if (const auto* error = std::get_if<formula::ErrorValue>(&value)) {
    if (error->kind == formula::CellError::NotImplemented) return NotWorkedOut::function;
    if (error->kind == formula::CellError::Circular) return NotWorkedOut::circular;
  }
  return NotWorkedOut::other;
}

}  // namespace calc

namespace {

// Call this after worked_out has accepted the value: a NotEvaluated value matches none of the
// tests and makes the final std::get throw.
Computed computed_of(const formula::FormulaValue& value) {
  if (const auto* number = std::get_if<double>(&value)) return *number;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* flag = std::get_if<bool>(&value)) return *flag;
  return ComputedError{std::string(formula::error_text(std::get<formula::ErrorValue>(value).kind))};
}

}  // namespace

// The ordered type keeps the keys in the order they are assigned here, so the dumped text is
// stable.
nlohmann::ordered_json ShownCell::to_json() const {
  nlohmann::ordered_json j;
  j["sheet"] = sheet;
  j["cell"] = cell;
  j["text"] = text;
  j["calculated"] = calculated;
  return j;
}

namespace {

util::Expected<Calculated> calculated(util::Expected<formula::LoadedWorkbook> loaded, std::string_view sheet,
                                      const std::vector<CellEdit>& edits, const formula::EvaluationBudget& budget) {
  if (!loaded) return std::unexpected(loaded.error().with_lead_in("the calculator could not read this workbook: "));
  auto model = formula::Model::from_loaded(std::move(*loaded), "en");
  if (!model) return std::unexpected(model.error().with_lead_in("the calculator could not load this workbook: "));

  // Must be taken before evaluate, which updates the model in place. With A1 edited from 1 to 5,
  // SUM(A1:A2) goes from 3 here to 7 afterwards and counts as changed, while A2+0 stays 2 and does
  // not.
  const auto before = calc::formula_values(*model);
  model->evaluate(budget);
  const auto after = calc::formula_values(*model);

  std::set<calc::CellKey> edited;
  // If the name matches no sheet, `edited` stays empty and cells are chosen by changed results
  // alone.
  if (auto index = calc::sheet_index(*model, sheet)) {
    for (const auto& edit : edits) {
      edited.insert({*index, static_cast<std::int32_t>(edit.row), static_cast<std::int32_t>(edit.column)});
    }
  }
  const auto names = model->sheet_names();
  auto sheet_name = [&](std::uint32_t index) { return index < names.size() ? names[index] : std::string(); };

  Calculated out;
  for (const auto& [key, value] : after) {
    const auto& [index, row, column] = key;
    const std::string name = sheet_name(index);
    const std::string cell = xlsx_patch::cell_name(static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column));
    // Listed whether or not the edit touched the cell. It gets no entry in `computed`, so no new
    // result is stored for it; if it was edited, its input text is shown instead, such as =B1+1
    // for a circular B1.
    if (!calc::worked_out(value)) {
      out.uncalculated.push_back(name + "!" + cell);
      out.causes.insert(calc::cause(*model, key, value));
      if (edited.contains(key)) {
        out.shown.push_back({name, cell, model->input_text(index, row, column).value_or(""), false});
      }
      continue;
    }
    auto old = before.find(key);
    // An edited formula is reported and stored even when its result is the same as before. A cell
    // with no earlier entry counts as changed, and so does a change of type, such as the text
    // "ten" becoming 50.
    if (edited.contains(key) || old == before.end() || old->second != value) {
      out.shown.push_back({name, cell, model->formatted_value(index, row, column).value_or(""), true});
      out.computed[name][{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column)}] = computed_of(value);
    }
  }
  // Edited cells holding no formula, such as plain numbers or cleared cells, are absent from
  // `after`. They are shown here but not put in `computed`, since they have no formula result to
  // cache.
  for (const auto& key : edited) {
    if (after.contains(key)) continue;
    const auto& [index, row, column] = key;
    out.shown.push_back({sheet_name(index),
                         xlsx_patch::cell_name(static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column)),
                         model->formatted_value(index, row, column).value_or(""), true});
  }
  // Needed because the plain edited cells were appended after the formula cells. Names compare as
  // text, so B10 comes before B2.
  std::stable_sort(out.shown.begin(), out.shown.end(), [](const ShownCell& a, const ShownCell& b) {
    return std::tie(a.sheet, a.cell) < std::tie(b.sheet, b.cell);
  });
  std::sort(out.uncalculated.begin(), out.uncalculated.end());
  return out;
}

util::Error too_large_to_calculate() {
  return {util::ErrorKind::too_large, "the workbook is too large to calculate here"};
}

}  // namespace

util::Expected<Calculated> calculate_inner(std::string_view bytes, std::string_view sheet,
                                           const std::vector<CellEdit>& edits,
                                           const formula::EvaluationBudget& budget) {
  // Checked before loading, so an oversized workbook is never parsed. A size exactly at the limit
  // still goes through.
  if (bytes.size() > kLargestCalculated) return std::unexpected(too_large_to_calculate());
  return calculated(formula::load_xlsx(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                                       "workbook", "en", "UTC"),
                    sheet, edits, budget);
}

std::optional<Calculated> add_results(const package::ZipPackage& source, xlsx_patch::PartChanges& changes,
                                      std::string_view sheet, const std::vector<CellEdit>& edits,
                                      const formula::EvaluationBudget& budget, const util::Log& log) {
  const auto changed = source.with_parts(changes.replacements, changes.removals);
  // The limit is measured on the source package, without the pending changes, while the evaluation
  // reads the package with them applied.
  auto results =
      source.source_size() > kLargestCalculated
          ? util::Expected<Calculated>(std::unexpected(too_large_to_calculate()))
          : calculated(formula::load_xlsx(changed.with_parts({}), "workbook", "en", "UTC"), sheet, edits, budget);
  if (!results) {
    log.write("formulas not calculated: " + results.error().sentence);
    return std::nullopt;
  }
  const auto& computed = results->computed;
  // With no formula result to store, `changes` is left untouched, but the shown and uncalculated
  // cells are still returned.
  if (std::none_of(computed.begin(), computed.end(), [](const auto& sheet) { return !sheet.second.empty(); }))
    return std::move(*results);
  auto cached = xlsx_patch::cached_parts(changed, computed);
  // The results are dropped as well, so the caller cannot report values that the file does not
  // hold.
  if (!cached) {
    log.write("formula results not saved: " + cached.error().sentence);
    return std::nullopt;
  }
  // The edited sheet's part may already be among the replacements. The new text was built from
  // `changed`, which includes that edit, so it has to overwrite the entry.
  for (auto& [part, text] : *cached) changes.replacements.insert_or_assign(part, std::move(text));
  return std::move(*results);
}

std::pair<std::string, std::optional<Calculated>> with_results(std::string bytes, std::string_view sheet,
                                                               const std::vector<CellEdit>& edits,
                                                               const formula::EvaluationBudget& budget,
                                                               const util::Log& log) {
  auto calculated = calculate_inner(bytes, sheet, edits, budget);
  if (!calculated) {
    log.write("formulas not calculated: " + calculated.error().sentence);
    return {std::move(bytes), std::nullopt};
  }
  // `bytes` must stay intact until here, as it is read again for caching and handed back unchanged
  // if that fails.
  auto cached = xlsx_patch::cache_results(bytes, calculated->computed);
  if (!cached) {
    log.write("formula results not saved: " + cached.error().sentence);
    return {std::move(bytes), std::nullopt};
  }
  return {std::move(*cached), std::move(*calculated)};
}

}  // namespace local_edit
