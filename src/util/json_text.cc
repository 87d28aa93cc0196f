#include "util/json_text.h"

#include <optional>
#include <set>

namespace util {

Expected<ParsedJson> parse_json(std::string_view text) {
  // The containers being read, innermost last.
  struct Open {
    bool object = false;
    std::optional<std::string> under;  // the key it is the value of, when its parent is an object
    std::string last_key;
    std::set<std::string, std::less<>> keys;
  };
  std::vector<Open> open;
  ParsedJson out;
  auto path = [&] {
    std::vector<std::string> keys;
    for (const Open& level : open)
      if (level.under) keys.push_back(*level.under);
    return keys;
  };
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start: {
        Open level;
        level.object = event == Event::object_start;
        if (!open.empty() && open.back().object) level.under = open.back().last_key;
        open.push_back(std::move(level));
        break;
      }
      case Event::object_end:
      case Event::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case Event::key: {
        if (open.empty() || !parsed.is_string()) break;
        std::string key = parsed.get<std::string>();
        if (!open.back().keys.insert(key).second) out.repeated.push_back(RepeatedKey{path(), key});
        open.back().last_key = std::move(key);
        break;
      }
      case Event::value: break;
    }
    return true;
  };
  try {
    out.value = nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::exception& error) {
    return fail(ErrorKind::invalid_argument, error.what());
  }
  return out;
}

std::vector<RepeatedKey> repeated_below(const std::vector<RepeatedKey>& repeated, std::string_view key) {
  std::vector<RepeatedKey> out;
  for (const RepeatedKey& r : repeated) {
    if (r.path.empty() || r.path.front() != key) continue;
    out.push_back(RepeatedKey{std::vector<std::string>(r.path.begin() + 1, r.path.end()), r.key});
  }
  return out;
}

}  // namespace util
