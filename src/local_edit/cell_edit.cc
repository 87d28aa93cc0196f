/*
 * Turns one element of a cell-edit request into a validated CellEdit in two steps.
 * edit_input_from_json checks the JSON shape and types and fills a CellEditInput, from an object
 * by key or from an array by position, through the same take_ helpers. edit_from then checks the
 * meaning: the cell reference, that one kind of content is given, and what that content holds.
 * Both stop at the first problem and return it as an invalid_argument failure.
 */
#include "local_edit/cell_edit.h"

#include "local_edit/xlsx_patch.h"
#include "util/json_mismatch.h"
#include "util/text.h"

namespace local_edit {

namespace {

using Json = nlohmann::json;

util::Expected<void> take_cell(const Json& value, CellEditInput& out) {
  if (!value.is_string()) return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(value, "a string"));
  out.cell = value.get<std::string>();
  return {};
}

util::Expected<void> take_formula(const Json& value, CellEditInput& out) {
  // Null leaves out.formula unset, so edit_from does not count it as content; take_clear, in
  // contrast, refuses null.
  if (value.is_null()) return {};
  if (!value.is_string()) return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(value, "a string"));
  out.formula = value.get<std::string>();
  return {};
}

util::Expected<void> take_clear(const Json& value, CellEditInput& out) {
  if (!value.is_boolean())
    return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(value, "a boolean"));
  out.clear = value.get<bool>();
  return {};
}

}  // namespace

util::Expected<CellEditInput> edit_input_from_json(const nlohmann::json& element) {
  CellEditInput out;
  if (element.is_object()) {
    const auto cell = element.find("cell");
    if (cell == element.end()) return util::fail(util::ErrorKind::invalid_argument, "missing field `cell`");
    if (auto taken = take_cell(*cell, out); !taken) return std::unexpected(taken.error());
    // Stored without a type check: a null must arrive as a present value, because it means a
    // clear, and edit_from refuses arrays and objects later with the cell's name in the sentence.
    if (const auto value = element.find("value"); value != element.end()) out.value = *value;
    if (const auto formula = element.find("formula"); formula != element.end())
      if (auto taken = take_formula(*formula, out); !taken) return std::unexpected(taken.error());
    if (const auto clear = element.find("clear"); clear != element.end())
      if (auto taken = take_clear(*clear, out); !taken) return std::unexpected(taken.error());
    return out;
  }
  if (element.is_array()) {
    const std::size_t n = element.size();
    if (n == 0)
      return util::fail(util::ErrorKind::invalid_argument,
                        "invalid length 0, expected struct CellEditInput with 4 elements");
    if (n > 4)
      return util::fail(util::ErrorKind::invalid_argument,
                        "invalid length " + std::to_string(n) + ", expected struct CellEditInput with 4 elements");
    if (auto taken = take_cell(element[0], out); !taken) return std::unexpected(taken.error());
    // Elements after the first may be left off the end, but a null here still counts as a value,
    // so an array that gives a formula in third place is refused by edit_from.
    if (n > 1) out.value = element[1];
    if (n > 2)
      if (auto taken = take_formula(element[2], out); !taken) return std::unexpected(taken.error());
    if (n > 3)
      if (auto taken = take_clear(element[3], out); !taken) return std::unexpected(taken.error());
    return out;
  }
  return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(element, "struct CellEditInput"));
}

util::Expected<CellEdit> edit_from(const CellEditInput& input) {
  const auto at = spreadsheet::parse_cell_ref(input.cell, spreadsheet::kEditA1);
  if (!at)
    return util::fail(util::ErrorKind::invalid_argument, util::quoted_text(input.cell) + " is not a cell like B12");
  // A value of 1 with clear false counts 1 + 0 + 0 and passes; a null value with clear true counts
  // 2 and is refused, although both mean a clear.
  const int contents = (input.value ? 1 : 0) + (input.formula ? 1 : 0) + (input.clear ? 1 : 0);
  if (contents != 1)
    return util::fail(util::ErrorKind::invalid_argument, input.cell + ": give exactly one of value, formula or clear");
  // The parser counts from 0 and CellEdit from 1, so B12 arrives as row 11, column 1 and is kept
  // as row 12, column 2.
  CellEdit edit{at->row + 1, at->col + 1, {}};
  if (input.formula) {
    // "= =" is as empty as "=": white space between leading "=" signs goes with them.
    std::string_view text = util::trim_white_space(*input.formula);
    while (text.starts_with('=')) text = util::trim_white_space(text.substr(1));
    if (text.empty()) return util::fail(util::ErrorKind::invalid_argument, input.cell + ": the formula is empty");
    edit.value.content = NewValue::Formula{std::string(text)};
  } else if (input.value) {
    const nlohmann::json& value = *input.value;
    // Text stays text even with a leading "=", so "=1+1" sent as a value does not become a
    // formula.
    if (value.is_string()) edit.value.content = NewValue::Text{value.get<std::string>()};
    else if (value.is_number())
      edit.value.content = NewValue::Number{value.get<double>()};
    else if (value.is_boolean())
      edit.value.content = NewValue::Bool{value.get<bool>()};
    else if (value.is_null())
      edit.value.content = NewValue::Clear{};
    else
      return util::fail(util::ErrorKind::invalid_argument,
                        input.cell + ": a value is text, a number, true/false or null");
  } else {
    // The count above was 1 and neither formula nor value is set, so clear must be true here.
    edit.value.content = NewValue::Clear{};
  }
  return edit;
}

}  // namespace local_edit
