// Writing JSON text directly, for answers too large to build as a tree of JSON values first (a listing of
// a few hundred thousand entries). The text is the one the JSON library's compact dump gives for the same
// values, so whoever reads it cannot tell which way it was made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// JSON text that is already written: carried to the page, the bridge or a script as it is, never parsed
// back into values on the way. The value is kept inside the envelope the page's promise receives,
// {"ok":VALUE}, so that an answer of many megabytes reaches the page without a copy into another block.
class JsonText {
 public:
  // The value's text, copied into its envelope; a JsonWriter writes into the envelope from the start.
  explicit JsonText(std::string_view value);

  std::string_view value() const;
  // {"ok":VALUE}, the text of the page's answer.
  const std::string& page_answer() const& { return answer_; }
  std::string page_answer() && { return std::move(answer_); }

 private:
  friend class JsonWriter;
  static constexpr std::string_view kHead = "{\"ok\":";
  static constexpr std::string_view kTail = "}";

  struct Enveloped {};
  JsonText(Enveloped, std::string answer) : answer_(std::move(answer)) {}

  std::string answer_;
};

// Appends values in order; commas and colons are placed by the writer. Strings are written as the JSON
// library writes them (UTF-8 kept, only quotes, backslashes and control characters escaped); a string
// that is not valid UTF-8 goes through the library itself, so its replacement characters match too.
class JsonWriter {
 public:
  JsonWriter() : out_(JsonText::kHead) {}

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& number(std::uint64_t value);
  JsonWriter& number(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // Text that is already JSON, as one value.
  JsonWriter& raw(std::string_view json);

  // Room for `bytes` of values, besides the envelope.
  void reserve(std::size_t bytes) { out_.reserve(JsonText::kHead.size() + bytes + JsonText::kTail.size()); }
  // What was written; the writer is spent.
  JsonText take() {
    out_.append(JsonText::kTail);
    return JsonText(JsonText::Enveloped{}, std::move(out_));
  }

 private:
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  void before_value();

  std::string out_;
  bool after_value_ = false;  // a comma comes before the next value or key
};

// The JSON string (quotes included) for `text`, as the writer writes it.
void append_json_string(std::string& out, std::string_view text);

}  // namespace util
