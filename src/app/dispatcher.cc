#include "app/dispatcher.h"

#include <array>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "app/args.h"
#include "app/sign_in.h"
#include "local_data/catalog_commands.h"
#include "local_files/approvals.h"
#include "local_files/dir_page.h"
#include "local_files/folder_commands.h"
#include "local_files/local_files.h"
#include "local_files/recognize_text.h"
#include "local_files/search_text.h"
#include "local_files/upload.h"

namespace app {
namespace {

using folder_store::Result;

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
nlohmann::ordered_json encode(const T& value) {
  if constexpr (requires { value.to_json(); }) {
    return value.to_json();
  } else if constexpr (IsOptional<T>::value) {
    return value ? encode(*value) : nlohmann::ordered_json(nullptr);
  } else if constexpr (IsVector<T>::value && !std::is_same_v<T, Bytes>) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& item : value) array.push_back(encode(item));
    return array;
  } else {
    return nlohmann::ordered_json(value);
  }
}

// Takes any operation's answer, whether its failure is an Error or still a bare sentence.
template <class T, class E>
Outcome to_outcome(std::expected<T, E> result) {
  if (!result) return Failure::of(util::Error(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return nlohmann::ordered_json(nullptr);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return std::move(*result);
  } else {
    return encode(*result);
  }
}

template <class T>
struct ResultOf;
template <class T>
struct ResultOf<platform::Task<T>> {
  using type = T;
};

// Reads the keys in order, stopping at the first argument error.
template <class... Ts, size_t... I>
std::expected<std::tuple<Ts...>, std::string> read_keys(const Invocation& call,
                                                       const std::array<std::string_view, sizeof...(Ts)>& keys,
                                                       std::index_sequence<I...>) {
  std::tuple<std::optional<Ts>...> values;
  std::string error;
  bool ok = ([&] {
    auto value = read_arg<Ts>(call, keys[I]);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    std::get<I>(values).emplace(std::move(*value));
    return true;
  }() && ...);
  if (!ok) return std::unexpected(std::move(error));
  return std::tuple<Ts...>(std::move(*std::get<I>(values))...);
}

using Handler = std::function<void(platform::Shell&, Invocation)>;

// A command that runs to its end on the main thread, answering before the dispatcher returns.
template <class... Ts, class Op>
Handler main_row(Op op, std::array<std::string_view, sizeof...(Ts)> keys) {
  return [op, keys](platform::Shell& shell, Invocation call) {
    auto args = read_keys<Ts...>(call, keys, std::index_sequence_for<Ts...>{});
    if (!args) return call.reply.send(Failure::arguments(std::move(args.error())));
    try {
      call.reply.send(to_outcome(std::apply([&](auto&&... a) { return op(shell, std::move(a)...); }, std::move(*args))));
    } catch (...) {
      call.reply.send(Failure{platform::describe_exception(std::current_exception())});
    }
  };
}

// A command that runs as a task on the runtime; the dispatcher returns at once.
template <class... Ts, class Op>
Handler task_row(Op op, std::array<std::string_view, sizeof...(Ts)> keys) {
  return [op, keys](platform::Shell& shell, Invocation call) {
    shell.runtime().spawn([](platform::Shell& shell, Invocation call, Op op,
                             std::array<std::string_view, sizeof...(Ts)> keys) -> platform::Task<void> {
      try {
        auto args = read_keys<Ts...>(call, keys, std::index_sequence_for<Ts...>{});
        if (!args) co_return call.reply.send(Failure::arguments(std::move(args.error())));
        auto task = std::apply([&](auto&&... a) { return op(shell, std::move(a)...); }, std::move(*args));
        call.reply.send(to_outcome(co_await std::move(task)));
      } catch (...) {
        call.reply.send(Failure{platform::describe_exception(std::current_exception())});
      }
    }(shell, std::move(call), op, keys));
  };
}

Result<std::string> get_app_url(platform::Shell& shell) { return app_url_of(shell); }

Result<void> register_approval_ui(platform::Shell& shell) {
  approvals::cmd_register_approval_ui(shell);
  return {};
}

const std::unordered_map<std::string_view, Handler>& commands() {
  using std::string;
  using I64 = std::int64_t;
  using U32 = std::uint32_t;
  using std::optional;
  static const std::unordered_map<std::string_view, Handler> table = {
      {"cmd_list_attached", main_row<string>(&local_files::cmd_list_attached, {"scope"})},
      {"cmd_rebind_scope", main_row<string, string>(&local_files::cmd_rebind_scope, {"from", "to"})},
      {"cmd_detach_folder", main_row<string, I64>(&local_files::cmd_detach_folder, {"scope", "id"})},
      {"cmd_open_folder", main_row<string, I64>(&local_files::cmd_open_folder, {"scope", "id"})},
      {"cmd_set_approval", main_row<string, I64, folder_store::ApprovalMode>(&local_files::cmd_set_approval,
                                                                             {"scope", "id", "mode"})},
      {"cmd_register_approval_ui", main_row<>(&register_approval_ui, {})},
      {"cmd_resolve_approval",
       main_row<string, approvals::Decision>(&approvals::cmd_resolve_approval, {"id", "decision"})},
      {"cmd_get_app_url", main_row<>(&get_app_url, {})},
      {"cmd_sign_in", task_row<>(&sign_in::cmd_sign_in, {})},
      {"cmd_pick_folder", task_row<string>(&local_files::cmd_pick_folder, {"scope"})},
      {"cmd_read_file", task_row<string, string>(&local_files::cmd_read_file, {"scope", "path"})},
      {"cmd_read_bytes", task_row<string, string>(&local_files::cmd_read_bytes, {"scope", "path"})},
      {"cmd_write_file",
       task_row<string, string, string>(&local_files::cmd_write_file, {"scope", "path", "content"})},
      {"cmd_list_dir", task_row<string, string, optional<bool>, optional<std::uint64_t>>(
                           &local_files::cmd_list_dir, {"scope", "path", "recursive", "maxDepth"})},
      {"cmd_search_files", main_row<string, string, optional<I64>>(&local_files::cmd_search_files,
                                                                   {"scope", "query", "folderId"})},
      {"cmd_scan_data_files",
       main_row<string, optional<I64>>(&local_files::cmd_scan_data_files, {"scope", "folderId"})},
      {"cmd_list_dir_page",
       task_row<string, string, optional<bool>, optional<std::uint64_t>, optional<std::uint64_t>,
                optional<std::uint64_t>>(&dir_page::cmd_list_dir_page,
                                         {"scope", "path", "recursive", "maxDepth", "limit", "offset"})},
      {"cmd_open_file", main_row<string, string, bool>(&local_files::cmd_open_file, {"scope", "path", "reveal"})},
      {"cmd_search_text", task_row<string, string, optional<I64>, optional<string>, optional<std::uint64_t>>(
                              &document_text::cmd_search_text, {"scope", "query", "folderId", "path", "limit"})},
      {"cmd_recognize_text", task_row<string, string>(&recognize_text::cmd_recognize_text, {"scope", "path"})},
      {"cmd_upload_file",
       task_row<string, string, string, string>(&upload::cmd_upload_file, {"scope", "path", "url", "mime"})},
      {"cmd_upload_to_source", task_row<string, string, string, string, string>(
                                   &upload::cmd_upload_to_source, {"scope", "path", "sourceUrl", "token", "mime"})},
      {"cmd_local_tables", task_row<string>(&local_data::cmd_local_tables, {"scope"})},
      {"cmd_local_describe", task_row<string, string>(&local_data::cmd_local_describe, {"scope", "table"})},
      {"cmd_local_query",
       task_row<string, string, optional<U32>>(&local_data::cmd_local_query, {"scope", "sql", "limit"})},
      {"cmd_local_read_range",
       task_row<string, string, optional<string>, optional<string>>(&local_data::cmd_local_read_range,
                                                                              {"scope", "path", "sheet", "range"})},
      {"cmd_local_define_table",
       task_row<string, string, string, string, optional<U32>, optional<string>>(
           &local_data::cmd_local_define_table, {"scope", "path", "sheet", "range", "headerRows", "name"})},
      {"cmd_local_forget_tables", task_row<string, string, optional<string>>(
                                      &local_data::cmd_local_forget_tables, {"scope", "path", "sheet"})},
  };
  return table;
}

}  // namespace

std::string app_url_of(const platform::Shell& shell) {
  if (auto registered = shell.try_state<AppUrl>()) return registered->url;
  return "https://dev.dalmet.app";
}

bool dispatch(platform::Shell& shell, Invocation call) {
  const auto& table = commands();
  auto row = table.find(call.command);
  if (row == table.end()) return false;
  row->second(shell, std::move(call));
  return true;
}

}  // namespace app
