/*
 * Builds JSON text by appending to one string that already begins with the envelope's head. One
 * flag, kept by before_value, open, close and key, decides where commas go, so no stack of open
 * containers is needed. The order of calls is not checked: the caller must pair begins with ends
 * and put a key before each member's value.
 */
#include "util/json_writer.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "util/text.h"

namespace util {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto start = out.size();
  out.push_back('"');
  // Bytes that need no escape are copied in runs, not singly. For a"b the quote at 1 flushes "a"
  // and moves `plain` to 2, and the append after the loop adds "b".
  std::size_t plain = 0;    // start of the run not yet copied
  bool rest_valid = false;  // the text from the first byte past ASCII on is known to be valid UTF-8
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Checked once, where the first such byte stands: most names and paths never get here.
      if (!rest_valid && !is_valid_utf8(text.substr(i))) {
        // Drops the opening quote and all that was copied so far, since the library writes the
        // whole string again, quotes included. What `out` held before the call stays.
        out.resize(start);
        out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
      }
      rest_valid = true;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.substr(plain));
  out.push_back('"');
}

JsonText::JsonText(std::string_view value) {
  answer_.reserve(kHead.size() + value.size() + kTail.size());
  answer_.append(kHead).append(value).append(kTail);
}

// A view into `answer_`, valid only while this object keeps its text. For {"ok":5} it skips 6
// characters and leaves out the last, giving 5.
std::string_view JsonText::value() const {
  return std::string_view(answer_).substr(kHead.size(), answer_.size() - kHead.size() - kTail.size());
}

void JsonWriter::before_value() {
  if (after_value_) out_.push_back(',');
  after_value_ = true;
}

JsonWriter& JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  after_value_ = false;
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  out_.push_back(bracket);
  // A closed container is itself a value of its parent, so whatever follows it there needs a
  // comma.
  after_value_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  // The value after the colon must not get a comma; writing that value sets the flag again for the
  // next key.
  after_value_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

namespace {

template <class Integer>
void append_integer(std::string& out, Integer value) {
  // The longest results have 20 characters, the largest unsigned value and the smallest signed one
  // with its minus, so to_chars cannot run out of room.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

JsonWriter& JsonWriter::number(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t value) {
  before_value();
  append_integer(out_, value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

// `json` must be exactly one complete value, as it is appended unchecked.
JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

}  // namespace util
