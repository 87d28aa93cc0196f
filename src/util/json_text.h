// Reading JSON text where a key given twice in one object must not pass unseen. The JSON library keeps the
// last value of a repeated key without a word; the records our callers read refuse such objects instead
// ("duplicate field `value`"), so the parse notes every repeat for them to judge. Used by the command
// argument readers, the WebSocket bridge and the edit history.
//
// The cost is linear in the text's length, whatever its nesting: a text that repeats a key at every level
// of a deep nesting is as cheap to read as any other of its length.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace util {

// How many keys of a repeat's path are kept, outermost first. Readers look no deeper than the member
// that holds a repeat (a command's argument inside `args`); keeping whole paths would cost the square of
// the text's length for a repeat at every level of a deep nesting.
inline constexpr std::size_t kRepeatPathKept = 4;

// A key that one object of the text holds more than once, with the keys of the objects that lead down to
// that object from the top (positions in arrays are not part of the path).
struct RepeatedKey {
  // The outermost keys of the path, at most kRepeatPathKept; `depth` counts them all.
  std::vector<std::string_view> path;
  std::size_t depth = 0;
  std::string key;
  // Owns the texts that `path` points into, shared by all repeats of one parse.
  std::shared_ptr<const void> path_texts = nullptr;
};

struct ParsedJson {
  nlohmann::json value;               // a repeated key keeps its last value
  std::vector<RepeatedKey> repeated;  // in the order the repeats come in the text
};

// The parsed text, or (invalid_argument) the parser's description of what is wrong with it.
Expected<ParsedJson> parse_json(std::string_view text);

// The repeats found below the member `key` of the top object, their paths made relative to that member;
// a repeat of `key` itself is not among them.
std::vector<RepeatedKey> repeated_below(const std::vector<RepeatedKey>& repeated, std::string_view key);

// The sentence for a repeated key, as the struct readers give it.
inline std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

}  // namespace util
