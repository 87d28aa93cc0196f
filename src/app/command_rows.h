// The rows of the command table: how one command reads its arguments by key, where its operation runs
// (in place on the main thread, as a task on the runtime, or on the blocking pool) and how its answer or
// failure reaches the caller. Whatever an operation throws is caught at its row and answered as a failure
// sentence with a kind; nothing a command does can end the process.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/args.h"
#include "app/bridge_method.h"
#include "app/grants.h"
#include "app/invocation.h"
#include "platform/memory.h"
#include "platform/shell.h"
#include "util/error.h"

namespace app {

enum class RunsOn {
  main_thread,    // short work on the main thread, answered before the dispatcher returns
  task,           // a coroutine on the runtime, for operations that wait (for people, sockets, time)
  blocking_pool,  // a plain function on the blocking pool: file work, extraction, search, queries
};

// Answers one call; the row holds what its operation works with.
using Handler = std::function<void(Invocation)>;

// Where a row's operation runs and the handler that answers its calls, as the row builders below make them.
struct RowRun {
  RunsOn runs_on;
  Handler run;
};

// One command: who may call it and how it runs, and the bridge method that reaches it, if any. The grant
// has no default, so that no row can be added without saying who may call it.
struct Row {
  Row(grants::Grant grant, RowRun how) : runs_on(how.runs_on), run(std::move(how.run)), grant(grant) {}
  Row(grants::Grant grant, RowRun how, ws_bridge::Method bridge) : Row(grant, std::move(how)) {
    this->bridge = std::move(bridge);
  }

  RunsOn runs_on;
  Handler run;
  grants::Grant grant;
  std::optional<ws_bridge::Method> bridge = std::nullopt;
};

using CommandTable = std::unordered_map<std::string_view, Row>;

namespace rows {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Answers that write their own JSON text, alone or as a list.
template <class T>
concept WritesJson = requires(const T& value, util::JsonWriter& out) {
  value.write_json(out);
};
template <class T>
concept WritesJsonText = WritesJson<T> ||(IsVector<T>::value&& WritesJson<typename T::value_type>);

template <WritesJsonText T>
util::JsonText write_text(const T& value) {
  util::JsonWriter out;
  if constexpr (WritesJson<T>) {
    value.write_json(out);
  } else {
    out.begin_array();
    for (const auto& item : value) item.write_json(out);
    out.end_array();
  }
  return out.take();
}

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

// Turns an operation's answer into the call's outcome: its failure as it is (kind and sentence), its value as
// the bytes it is, its own JSON text, or the value encoded.
template <class T>
Outcome to_outcome(util::Expected<T> result) {
  if (!result) return Failure::of(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return nlohmann::ordered_json(nullptr);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return std::move(*result);
  } else if constexpr (WritesJsonText<T>) {
    return write_text(*result);
  } else {
    return encode(*result);
  }
}

// Reads the keys in order, stopping at the first argument error.
template <class... Ts, std::size_t... I>
util::Expected<std::tuple<Ts...>> read_keys(const Invocation& call,
                                            const std::array<std::string_view, sizeof...(Ts)>& keys,
                                            std::index_sequence<I...>) {
  std::tuple<std::optional<Ts>...> values;
  util::Error error;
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

template <class... Ts>
using Keys = std::array<std::string_view, sizeof...(Ts)>;

// Reads the call's keys and runs `op` with the row's context and them in place, answering the call;
// whatever `op` throws is answered as a failure after `lead_in`.
template <class... Ts, class Ctx, class Op>
void run_in_place(Ctx& ctx, Invocation& call, const Op& op, const Keys<Ts...>& keys, std::string_view lead_in) {
  try {
    auto args = read_keys<Ts...>(call, keys, std::index_sequence_for<Ts...>{});
    if (!args) return call.reply.send(Failure::arguments(std::move(args.error().sentence)));
    call.reply.send(to_outcome(std::apply([&](auto&&... a) { return op(ctx, std::move(a)...); }, std::move(*args))));
  } catch (...) {
    call.reply.send(Failure::of(platform::failure_of(std::current_exception()).with_lead_in(lead_in)));
  }
}

}  // namespace rows

// Each row calls its operation with a context first (the services of its command group), then the
// call's arguments in the order of `keys`. The context must outlive the table.

// A command that runs to its end on the main thread, answering before the dispatcher returns.
template <class... Ts, class Ctx, class Op>
RowRun main_row(Ctx& ctx, Op op, rows::Keys<Ts...> keys) {
  return {RunsOn::main_thread,
          [&ctx, op, keys](Invocation call) { rows::run_in_place<Ts...>(ctx, call, op, keys, {}); }};
}

// A command whose operation is a plain function doing blocking work: it runs on the blocking pool, so it
// holds neither the main thread nor a runtime worker, and the dispatcher returns at once. `lead_in` comes
// before the description of anything the operation throws. Once it has answered, the memory its work freed
// goes back to the system.
template <class... Ts, class Ctx, class Op>
RowRun blocking_row(platform::Runtime& runtime, Ctx& ctx, Op op, rows::Keys<Ts...> keys,
                    std::string_view lead_in = {}) {
  return {RunsOn::blocking_pool, [&runtime, &ctx, op, keys, lead_in](Invocation call) {
            runtime.post_blocking([&runtime, &ctx, op, keys, lead_in, call = std::move(call)]() mutable {
              rows::run_in_place<Ts...>(ctx, call, op, keys, lead_in);
              platform::return_freed_memory_soon(runtime);
            });
          }};
}

// A command whose operation waits (for the user, a socket, a timer) as a task on the runtime; its own
// blocking work goes to the blocking pool. The dispatcher returns at once. Once it has answered, the memory
// its work freed goes back to the system.
template <class... Ts, class Ctx, class Op>
RowRun task_row(platform::Runtime& runtime, Ctx& ctx, Op op, rows::Keys<Ts...> keys) {
  return {RunsOn::task, [&runtime, &ctx, op, keys](Invocation call) {
            runtime.spawn([](platform::Runtime& runtime, Ctx& ctx, Invocation call, Op op,
                             rows::Keys<Ts...> keys) -> platform::Task<void> {
              try {
                auto args = rows::read_keys<Ts...>(call, keys, std::index_sequence_for<Ts...>{});
                if (!args) co_return call.reply.send(Failure::arguments(std::move(args.error().sentence)));
                auto task = std::apply([&](auto&&... a) { return op(ctx, std::move(a)...); }, std::move(*args));
                call.reply.send(rows::to_outcome(co_await std::move(task)));
              } catch (...) {
                call.reply.send(Failure::of(platform::failure_of(std::current_exception())));
              }
              platform::return_freed_memory_soon(runtime);
            }(runtime, ctx, std::move(call), op, keys));
          }};
}

// Answers the call through the table's row for its name; false, without answering, when no row has it.
bool dispatch(Invocation call, const CommandTable& table);

}  // namespace app
