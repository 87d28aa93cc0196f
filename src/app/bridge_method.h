// How a command is reached over the loopback WebSocket bridge: the method name a client sends, how the
// request's parameters become the command's arguments, and the shape of the answer. A command row that
// carries one is reachable over the bridge; the others are not.
#pragma once

#include <string_view>
#include <vector>

namespace app::ws_bridge {

// How a request's parameter becomes an argument of the command: under the command's own key, when it has
// the JSON type the bridge takes for it. A required one that is absent or of another type is answered with
// the sentence that names it; an optional one of another type counts as not given.
struct Param {
  enum class Type {
    text,           // required text, the empty text included
    integer,        // required integer in the signed 64-bit range
    flag,           // optional true or false
    count,          // optional non-negative integer in the unsigned 64-bit range
    id,             // optional integer in the signed 64-bit range
    approval_mode,  // exactly "auto", or else "manual"
  };
  std::string_view name;
  std::string_view key;
  Type type = Type::text;
  std::string_view missing = name;  // "missing param: {}"
};

// What the bridge answers for a command's value: the value itself, or one of its small objects.
enum class Shape { value, done, moved };

struct Method {
  std::string_view name;
  std::vector<Param> params;  // in the order they are examined
  Shape shape = Shape::value;
};

}  // namespace app::ws_bridge
