/*
 * Checks the path from request JSON to validated edit by running edit_input_from_json and
 * edit_from in sequence. The first test compares whole results or whole refusal sentences from a
 * table of object inputs. The second covers the array form and the inputs that the JSON reader
 * itself must refuse before edit_from is reached.
 */
#include "local_edit/cell_edit.h"

#include <gtest/gtest.h>

#include "local_edit/xlsx_patch.h"

namespace local_edit {
namespace {

using Json = nlohmann::json;

TEST(EditFrom, ValidatesOneEditInput) {
  struct Case {
    Json input;
    // A NewValue means the edit must succeed with that content; a string is the exact sentence of
    // the refusal.
    std::variant<NewValue, std::string> expected;
  };
  // The table pairs near neighbours: false for clear and null for formula count as absent, while
  // null for value counts as present, so it clears alone and conflicts with clear.
  const std::vector<Case> cases = {
      {{{"cell", "B2"}, {"value", "=1+1"}}, NewValue{NewValue::Text{"=1+1"}}},
      {{{"cell", "B2"}, {"value", 3}}, NewValue{NewValue::Number{3.0}}},
      {{{"cell", "B2"}, {"value", -2.5}}, NewValue{NewValue::Number{-2.5}}},
      {{{"cell", "B2"}, {"value", true}}, NewValue{NewValue::Bool{true}}},
      {{{"cell", "B2"}, {"value", nullptr}}, NewValue{NewValue::Clear{}}},
      {{{"cell", "B2"}, {"clear", true}}, NewValue{NewValue::Clear{}}},
      {{{"cell", "B2"}, {"value", 1}, {"clear", false}}, NewValue{NewValue::Number{1}}},
      {{{"cell", "B2"}, {"value", 1}, {"formula", nullptr}}, NewValue{NewValue::Number{1}}},
      {{{"cell", "B2"}, {"formula", " ==SUM(A2:A3) "}}, NewValue{NewValue::Formula{"SUM(A2:A3)"}}},
      {{{"cell", "$b$2"}, {"value", nullptr}, {"clear", true}},
       std::string("$b$2: give exactly one of value, formula or clear")},
      {{{"cell", "B2"}, {"clear", false}}, std::string("B2: give exactly one of value, formula or clear")},
      {{{"cell", "B2"}}, std::string("B2: give exactly one of value, formula or clear")},
      {{{"cell", "B2"}, {"formula", " = = "}}, std::string("B2: the formula is empty")},
      {{{"cell", "B2"}, {"value", Json::array({1})}}, std::string("B2: a value is text, a number, true/false or null")},
      {{{"cell", "1A"}, {"value", 1}}, std::string("\"1A\" is not a cell like B12")},
      {{{"cell", "A\n1"}, {"value", 1}}, std::string("\"A\\n1\" is not a cell like B12")},
  };
  for (const auto& c : cases) {
    auto input = edit_input_from_json(c.input);
    // Every input here is well formed JSON for the reader, so a failure at this step is a fault of
    // the first stage and not the refusal under test.
    ASSERT_TRUE(input) << c.input.dump();
    auto edit = edit_from(*input);
    if (const auto* value = std::get_if<NewValue>(&c.expected)) {
      ASSERT_TRUE(edit) << c.input.dump() << ": " << edit.error();
      EXPECT_EQ(edit->value, *value) << c.input.dump();
      // All rows of the table that succeed name B2, which is row 2 and column 2 when counting from
      // 1.
      EXPECT_EQ(edit->row, 2u);
      EXPECT_EQ(edit->column, 2u);
    } else {
      ASSERT_FALSE(edit) << c.input.dump();
      EXPECT_EQ(edit.error().sentence, std::get<std::string>(c.expected));
    }
  }
}

TEST(EditFrom, ReadsTheArrayFormAndRefusesMistypedInputs) {
  auto array = edit_input_from_json(Json::parse(R"(["C3", null, "A1*2"])"));
  ASSERT_TRUE(array);
  auto edit = edit_from(*array);
  ASSERT_FALSE(edit);  // value null counts as present next to the formula
  // One element is enough for the reader; edit_from would refuse this input, because it carries no
  // content.
  auto formula = edit_input_from_json(Json::parse(R"(["C3"])"));
  ASSERT_TRUE(formula);
  EXPECT_EQ(formula->cell, "C3");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"value": 1})", "missing field `cell`"},
      {R"({"cell": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"cell": "A1", "clear": null})", "invalid type: null, expected a boolean"},
      {R"({"cell": "A1", "formula": 1})", "invalid type: integer `1`, expected a string"},
      {R"([])", "invalid length 0"},
      {R"(["A1", 1, null, false, 5])", "invalid length 5"},
  };
  for (const auto& [text, message] : refused) {
    auto input = edit_input_from_json(Json::parse(text));
    ASSERT_FALSE(input) << text;
    // Searches for a part of the sentence, since the length refusals go on with what was expected.
    EXPECT_NE(input.error().sentence.find(message), std::string::npos) << text << " -> " << input.error();
  }
}

}  // namespace
}  // namespace local_edit
