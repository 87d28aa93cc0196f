// Reading one argument of an invocation by key as a given type, with the argument errors that pages see.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/invocation.h"
#include "local_edit/cell_edit.h"
#include "local_files/approvals.h"
#include "local_files/folder_store.h"
#include "util/error.h"
#include "util/json_mismatch.h"
#include "util/json_text.h"

namespace app {

// How a JSON value reads as T; the error is the reader's description of the mismatch. Types of later
// commands add their own specialisation.
template <class T>
struct ArgType;

std::string unknown_variant(const nlohmann::json& value, std::initializer_list<std::string_view> variants);

template <>
struct ArgType<std::string> {
  static util::Expected<std::string> read(const nlohmann::json& v) {
    if (!v.is_string()) return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct ArgType<bool> {
  static util::Expected<bool> read(const nlohmann::json& v) {
    if (!v.is_boolean()) return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(v, "a boolean"));
    return v.get<bool>();
  }
};

util::Expected<std::int64_t> read_signed(const nlohmann::json& v, std::string_view type_name, std::int64_t min,
                                         std::int64_t max);
util::Expected<std::uint64_t> read_unsigned(const nlohmann::json& v, std::string_view type_name, std::uint64_t max);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct ArgType<T> {
  static util::Expected<T> read(const nlohmann::json& v) {
    constexpr auto name = std::is_signed_v<T> ? (sizeof(T) == 8 ? "i64" : "i32") : (sizeof(T) == 8 ? "u64" : "u32");
    if constexpr (std::is_signed_v<T>) {
      auto r = read_signed(v, name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!r) return std::unexpected(r.error());
      return static_cast<T>(*r);
    } else {
      auto r = read_unsigned(v, name, std::numeric_limits<T>::max());
      if (!r) return std::unexpected(r.error());
      return static_cast<T>(*r);
    }
  }
};

template <class T>
struct ArgType<std::vector<T>> {
  static util::Expected<std::vector<T>> read(const nlohmann::json& v) {
    if (!v.is_array()) return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(v, "a sequence"));
    std::vector<T> out;
    for (const auto& item : v) {
      auto r = ArgType<T>::read(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// Enumerations are written as their name, or as an object with the name as its one key and null.
util::Expected<std::string> variant_name(const nlohmann::json& v);

template <>
struct ArgType<local_files::folder_store::ApprovalMode> {
  static util::Expected<local_files::folder_store::ApprovalMode> read(const nlohmann::json& v);
};

template <>
struct ArgType<local_files::approvals::Decision> {
  static util::Expected<local_files::approvals::Decision> read(const nlohmann::json& v);
};

template <>
struct ArgType<local_edit::CellEditInput> {
  static util::Expected<local_edit::CellEditInput> read(const nlohmann::json& v) {
    return local_edit::edit_input_from_json(v);
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason);

// Reads `key` of the invocation as T. An optional T reads a missing key or null as none; anything else
// must be present. Fails with the full argument-error sentence.
template <class T>
util::Expected<T> read_arg(const Invocation& call, std::string_view key) {
  if (std::holds_alternative<Bytes>(call.args)) {
    return util::fail(util::ErrorKind::invalid_argument,
                      invalid_args(call.command, key, bytes_payload(call.command, key)));
  }
  // A key repeated anywhere within the argument (or the argument itself given twice) refuses it, as the
  // record readers refuse a field given twice.
  for (const auto& r : call.repeated) {
    if (r.path.empty() ? r.key == key : r.path.front() == key)
      return util::fail(util::ErrorKind::invalid_argument,
                        invalid_args(call.command, key, util::duplicate_field(r.key)));
  }
  const auto& args = std::get<nlohmann::json>(call.args);
  const nlohmann::json* value = nullptr;
  if (args.is_object()) {
    if (auto it = args.find(std::string(key)); it != args.end()) value = &*it;
  }
  if constexpr (IsOptional<T>::value) {
    if (!value || value->is_null()) return T{};
    auto r = ArgType<typename T::value_type>::read(*value);
    if (!r) return util::fail(util::ErrorKind::invalid_argument, invalid_args(call.command, key, r.error().sentence));
    return T{std::move(*r)};
  } else {
    if (!value)
      return util::fail(util::ErrorKind::invalid_argument,
                        invalid_args(call.command, key, missing_key(call.command, key)));
    auto r = ArgType<T>::read(*value);
    if (!r) return util::fail(util::ErrorKind::invalid_argument, invalid_args(call.command, key, r.error().sentence));
    return std::move(*r);
  }
}

}  // namespace app
