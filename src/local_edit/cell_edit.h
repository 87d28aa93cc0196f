// What a cell edit is: the JSON input that the cell-edit commands receive, its validation, and the
// validated edit with its new content that the patcher, the table renamer and recalculation consume.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.h"

namespace local_edit {

// The new content of one cell.
struct NewValue {
  struct Text {
    std::string text;  // as received: not trimmed, a leading "=" stays text
    bool operator==(const Text&) const = default;
  };
  struct Number {
    double number;
    bool operator==(const Number&) const = default;
  };
  struct Bool {
    bool value;
    bool operator==(const Bool&) const = default;
  };
  struct Formula {
    std::string text;  // without the leading "=" and surrounding white space
    bool operator==(const Formula&) const = default;
  };
  struct Clear {
    bool operator==(const Clear&) const = default;
  };
  std::variant<Text, Number, Bool, Formula, Clear> content;

  bool is_clear() const { return std::holds_alternative<Clear>(content); }
  bool operator==(const NewValue&) const = default;
};

struct CellEdit {
  std::uint32_t row = 0;     // from 1
  std::uint32_t column = 0;  // from 1
  NewValue value;
  bool operator==(const CellEdit&) const = default;
};

// One element of the "edits" argument as the page or the assistant sent it.
struct CellEditInput {
  std::string cell;
  std::optional<nlohmann::json> value;  // present also when it is null (a clear)
  std::optional<std::string> formula;   // null counts as absent
  bool clear = false;
};

// Reads one element of "edits": an object with the keys "cell", "value", "formula" and "clear" (others
// ignored), or an array of one to four elements in that order. Refusals use the sentences of the JSON
// argument reader ("missing field `cell`", "invalid type: ...", "invalid length ..."). Repeated keys must be
// refused by whoever parses the request text, before a json value exists.
util::Expected<CellEditInput> edit_input_from_json(const nlohmann::json& element);

// Validates one input: "{} is not a cell like B12", "{}: give exactly one of value, formula or clear",
// "{}: the formula is empty", "{}: a value is text, a number, true/false or null".
util::Expected<CellEdit> edit_from(const CellEditInput& input);

}  // namespace local_edit
