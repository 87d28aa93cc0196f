// How a JSON value that has the wrong type is described in argument errors, by the command dispatcher and by
// the WebSocket bridge alike.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace util {

// "invalid type: string \"x\", expected <expected>" and the like for every JSON type.
inline std::string json_mismatch(const nlohmann::json& value, std::string_view expected) {
  std::string found;
  switch (value.type()) {
    case nlohmann::json::value_t::null: found = "null"; break;
    case nlohmann::json::value_t::boolean:
      found = std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
      break;
    case nlohmann::json::value_t::string: found = "string " + value.dump(); break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: found = "integer `" + value.dump() + "`"; break;
    case nlohmann::json::value_t::number_float: found = "floating point `" + value.dump() + "`"; break;
    case nlohmann::json::value_t::array: found = "a sequence"; break;
    case nlohmann::json::value_t::object: found = "a map"; break;
    default: found = "a value"; break;
  }
  return "invalid type: " + found + ", expected " + std::string(expected);
}

}  // namespace util
