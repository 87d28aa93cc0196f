#include "util/json_text.h"

#include <deque>
#include <optional>
#include <set>

namespace util {
namespace {

using nlohmann::json;
// Builds the value as the library's own reader does, but moves each string it is given rather than
// copying it: a string may be most of a text of many megabytes. Every key goes by here, so that repeats
// are noted with their path.
class RepeatNotingReader {
 public:
  explicit RepeatNotingReader(ParsedJson& out) : out_(out) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(json::number_integer_t value) { return put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return put(value); }
  bool number_float(json::number_float_t value, const std::string&) { return put(value); }
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(json::binary_t& value) { return put(std::move(value)); }

  bool start_object(std::size_t) {
    open_container(true);
    values_.push_back(place(json::value_t::object));
    return true;
  }
  bool start_array(std::size_t) {
    open_container(false);
    values_.push_back(place(json::value_t::array));
    return true;
  }
  bool end_object() { return end_container(); }
  bool end_array() { return end_container(); }

  bool key(std::string& key) {
    Open& level = open_.back();
    if (!level.keys.insert(key).second) {
      auto path = path_;
      out_.repeated.push_back(RepeatedKey{std::move(path), depth_, key, texts_});
    }
    // A repeated key keeps its last value, as the library's reader does.
    member_ = &(*values_.back())[key];
    level.last_key = std::move(key);
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  // Where the next value goes: the top, the end of the open array, or the member of the open object.
  template <class Value>
  json* place(Value&& value) {
    if (values_.empty()) {
      out_.value = json(std::forward<Value>(value));
      return &out_.value;
    }
    if (values_.back()->is_array()) {
      values_.back()->emplace_back(std::forward<Value>(value));
      return &values_.back()->back();
    }
    *member_ = json(std::forward<Value>(value));
    return member_;
  }
  template <class Value>
  bool put(Value&& value) {
    place(std::forward<Value>(value));
    return true;
  }
  bool end_container() {
    values_.pop_back();
    close_container();
    return true;
  }

  struct Open {
    bool object = false;
    bool under_key = false;  // it is the value of a key of its parent object
    std::string last_key;
    std::set<std::string, std::less<>> keys;
  };

  void open_container(bool object) {
    Open level;
    level.object = object;
    if (!open_.empty() && open_.back().object) {
      level.under_key = true;
      if (depth_ < kRepeatPathKept) path_.push_back(texts_->emplace_back(open_.back().last_key));
      ++depth_;
    }
    open_.push_back(std::move(level));
  }

  void close_container() {
    if (open_.empty()) return;
    if (open_.back().under_key) {
      --depth_;
      if (depth_ < kRepeatPathKept) path_.pop_back();
    }
    open_.pop_back();
  }

  ParsedJson& out_;
  std::vector<json*> values_;  // the containers being filled, innermost last
  json* member_ = nullptr;     // the member of the innermost object that the next value fills
  std::vector<Open> open_;
  // The outermost keys leading to the innermost open container, and how many there are in all. Each text
  // is kept once, however many repeats below it point into it.
  std::vector<std::string_view> path_;
  std::size_t depth_ = 0;
  std::shared_ptr<std::deque<std::string>> texts_ = std::make_shared<std::deque<std::string>>();
};

}  // namespace

Expected<ParsedJson> parse_json(std::string_view text) {
  ParsedJson out;
  RepeatNotingReader reader(out);
  try {
    json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const json::exception& error) {
    return fail(ErrorKind::invalid_argument, error.what());
  }
  return out;
}

std::vector<RepeatedKey> repeated_below(const std::vector<RepeatedKey>& repeated, std::string_view key) {
  std::vector<RepeatedKey> out;
  for (const RepeatedKey& r : repeated) {
    if (r.path.empty() || r.path.front() != key) continue;
    out.push_back(
        RepeatedKey{std::vector<std::string_view>(r.path.begin() + 1, r.path.end()), r.depth - 1, r.key, r.path_texts});
  }
  return out;
}

}  // namespace util
