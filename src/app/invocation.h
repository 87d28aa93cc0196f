// One call of a command by a page: its name, its arguments and the reply that answers it exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/error.h"
#include "util/json_text.h"
#include "util/json_writer.h"

namespace app {

using Bytes = std::vector<std::uint8_t>;

struct Failure {
  std::string sentence;
  util::ErrorKind kind = util::ErrorKind::io;
  // The call's arguments could not be read, so its operation never ran.
  bool bad_arguments = false;

  static Failure of(util::Error error) { return Failure{std::move(error.sentence), error.kind}; }
  static Failure arguments(std::string sentence) {
    return Failure{std::move(sentence), util::ErrorKind::invalid_argument, true};
  }
};

// What a call is answered with: a JSON value, raw bytes, a failure sentence, or JSON text already written
// (a large answer, such as a listing, is written once as text instead of built as values and dumped).
using Outcome = std::variant<nlohmann::ordered_json, Bytes, Failure, util::JsonText>;

class Reply {
 public:
  explicit Reply(std::move_only_function<void(Outcome)> deliver) : deliver_(std::move(deliver)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;

  // Only the first answer is delivered; a call is never answered twice.
  void send(Outcome outcome) {
    if (!deliver_) return;
    auto deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(std::move(outcome));
  }
  bool answered() const { return !deliver_; }

 private:
  std::move_only_function<void(Outcome)> deliver_;
};

struct Invocation {
  std::string command;
  // Keyed arguments as a JSON object, or a raw byte body.
  std::variant<nlohmann::json, Bytes> args;
  Reply reply;
  // Keys that an object of the arguments' text held twice (paths from the arguments object), so that the
  // argument they belong to is refused when it is read; the JSON value keeps only one of each.
  std::vector<util::RepeatedKey> repeated = {};
};

}  // namespace app
