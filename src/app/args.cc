/*
 * Turns JSON values into range-checked integers and enum values, and words the messages for input
 * that does not fit. The integer readers pick a branch by how the JSON library stores the number,
 * check the range there and only then cast. The two enum readers first get a bare name from
 * variant_name, hand its error on unchanged, and then match the name exactly, case included.
 * Failures are returned as invalid_argument rather than thrown by these checks, and no state is
 * kept between calls.
 */
#include "app/args.h"

#include "util/json_mismatch.h"

namespace app {

// Callers here pass a plain string, which converts to a JSON string; for "x" the text reads:
// unknown variant `x`, expected one of `manual`, `auto`.
std::string unknown_variant(const nlohmann::json& value, std::initializer_list<std::string_view> variants) {
  // A string is taken raw because dump() would put JSON quotes inside the backticks.
  std::string text =
      "unknown variant `" + (value.is_string() ? value.get<std::string>() : value.dump()) + "`, expected one of ";
  bool first = true;
  for (auto v : variants) {
    if (!first) text += ", ";
    text += "`" + std::string(v) + "`";
    first = false;
  }
  return text;
}

// Needs min at or below zero and max not negative: the unsigned branch compares with max alone,
// after casting it to unsigned.
util::Expected<std::int64_t> read_signed(const nlohmann::json& v, std::string_view type_name, std::int64_t min,
                                         std::int64_t max) {
  std::string expected = std::string(type_name);
  // This test must come first, since is_number_integer() is also true for unsigned values. Read as
  // signed, 18446744073709551615 would wrap to -1 and could pass the range check.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max))
      return util::fail(util::ErrorKind::invalid_argument,
                        "invalid value: integer `" + v.dump() + "`, expected " + expected);
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < min || i > max)
      return util::fail(util::ErrorKind::invalid_argument,
                        "invalid value: integer `" + v.dump() + "`, expected " + expected);
    return i;
  }
  // Floats land here too, so 3.0 is refused as a mismatch, not rounded.
  return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(v, expected));
}

util::Expected<std::uint64_t> read_unsigned(const nlohmann::json& v, std::string_view type_name, std::uint64_t max) {
  std::string expected = std::string(type_name);
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > max)
      return util::fail(util::ErrorKind::invalid_argument,
                        "invalid value: integer `" + v.dump() + "`, expected " + expected);
    return u;
  }
  // A value built in C++ from a signed number is stored signed, however positive it is.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into the largest 64-bit value.
    if (i < 0 || static_cast<std::uint64_t>(i) > max) {
      return util::fail(util::ErrorKind::invalid_argument,
                        "invalid value: integer `" + v.dump() + "`, expected " + expected);
    }
    return static_cast<std::uint64_t>(i);
  }
  return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(v, expected));
}

// Accepts "auto" as well as {"auto": null}. A key with a non-null value is a mismatch, and the
// size test keeps begin() from being dereferenced on an empty object.
util::Expected<std::string> variant_name(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return v.begin().key();
  return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(v, "a string or a map with one key"));
}

util::Expected<local_files::folder_store::ApprovalMode> ArgType<local_files::folder_store::ApprovalMode>::read(
    const nlohmann::json& v) {
  auto name = variant_name(v);
  if (!name) return std::unexpected(name.error());
  if (*name == "manual") return local_files::folder_store::ApprovalMode::manual;
  if (*name == "auto") return local_files::folder_store::ApprovalMode::automatic;
  return util::fail(util::ErrorKind::invalid_argument, unknown_variant(*name, {"manual", "auto"}));
}

util::Expected<local_files::approvals::Decision> ArgType<local_files::approvals::Decision>::read(
    const nlohmann::json& v) {
  auto name = variant_name(v);
  if (!name) return std::unexpected(name.error());
  if (auto decision = local_files::approvals::decision_from_text(*name)) return *decision;
  // decision_from_text decides what is accepted; this list only feeds the message, so the two must
  // be kept in step.
  return util::fail(util::ErrorKind::invalid_argument, unknown_variant(*name, {"allow", "always", "deny"}));
}

std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

// The reason goes in unchanged at the end, so it can be the message of a failed reader above.
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace app
