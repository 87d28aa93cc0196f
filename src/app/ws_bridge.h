// The loopback WebSocket bridge: a client on this computer (the hosted app's page) opens a WebSocket to
// 127.0.0.1, proves it holds the token that the application wrote into the page, and then asks for a
// subset of the folder and file operations as JSON requests, answered one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_rows.h"
#include "local_files/bridge_state.h"
#include "local_files/folder_store.h"
#include "platform/shell.h"
#include "util/json_writer.h"

namespace app::ws_bridge {

inline constexpr std::size_t kBufferBytes = 128 * 1024;

// What a client may cost before it has shown the token: any program on this computer, or any web page
// the user visits, can open a connection to the port. Once authenticated, a connection has the full
// message size and no time limits.
struct Limits {
  // Once authenticated: the largest message, and the largest frame inside one. A frame is refused by its
  // header, before any of its payload is read.
  std::size_t message = 64ull * 1024 * 1024;
  std::size_t frame = 16ull * 1024 * 1024;
  // An authentication request is a few dozen bytes; anything much larger is not one.
  std::size_t unauthenticated_message = 4 * 1024;
  // One deadline over the handshake and the first request together, so that dripping bytes cannot
  // hold a connection open.
  std::chrono::steady_clock::duration authentication_deadline = std::chrono::seconds(5);
  std::size_t connections = 64;
  // Connections that have not shown the token hold at most this many of those places, so strangers never
  // hold them all. When they hold all of theirs, the oldest stranger gives its place to the newcomer: a
  // client with the token authenticates within a millisecond, long before its place comes round again,
  // however many strangers renew theirs. The page holds one or two connections.
  std::size_t unauthenticated_connections = 32;
  // Lines about connections that have not shown the token (opened, refused, failed, closed): at most
  // this many per interval, the rest counted in one line, so strangers cannot fill the log. A page that
  // reloads opens one connection per load.
  std::size_t unauthenticated_lines = 100;
  std::chrono::steady_clock::duration unauthenticated_lines_interval = std::chrono::minutes(1);
  // The bytes of requests being read or run at once, over all connections: four of the largest message.
  // A request beyond it is read to its end without being kept, and refused.
  std::size_t bytes_in_flight = 256ull * 1024 * 1024;
  // New connections are refused while fewer descriptors than this would be left below the process's
  // limit, so that reading files, listing folders and opening the catalog keep working.
  std::size_t descriptor_reserve = 128;
};

enum ErrorCode : std::int32_t {
  kParseError = -32700,
  kInvalidRequest = -32600,
  kMethodNotFound = -32601,
  kInvalidParams = -32602,
  kOperationFailed = -1,
};

struct RpcRequest {
  std::string id;
  std::string method;
  nlohmann::json params;  // null when absent
};

struct RpcError {
  std::int32_t code = 0;
  std::string message;
};

struct RpcResponse {
  std::string id;
  std::optional<nlohmann::ordered_json> result;  // exactly one of result, result_text and error
  std::optional<RpcError> error;
  // The result as JSON text already written (a large answer), sent as it is.
  std::optional<util::JsonText> result_text = std::nullopt;

  static RpcResponse ok(std::string id, nlohmann::ordered_json result);
  static RpcResponse ok_text(std::string id, util::JsonText result);
  static RpcResponse failed(std::string id, std::int32_t code, std::string message);
  // Compact JSON, keys in the order id, result or error.
  std::string to_text() const;
};

// Reads one text message as a request: an object with `id`, `method` and optional `params` (other keys
// ignored, a key given twice refused), or the array [id, method, params]. Fails with the reader's description.
util::Expected<RpcRequest> parse_request(std::string_view text);

// Same length and same bytes, compared in time that does not depend on where they differ.
bool token_matches(std::string_view given, std::string_view token);

// The command table that the page's calls go through; a row that names a bridge method is reached by it.
// Rows run on the main thread, as for the page's calls. The bridge keeps the table, and what its rows
// work with, for as long as a call may still reach them.
using SharedTable = std::shared_ptr<const app::CommandTable>;

// The command and row that name `method` as their bridge method, or none.
const app::CommandTable::value_type* row_of_method(const app::CommandTable& table, std::string_view method);

// Runs one authenticated request: its method names a row of the command table, its parameters become the
// row's arguments, and the row's answer becomes the response. An argument the row refuses is answered with
// kInvalidParams, any other failure with kOperationFailed.
platform::Task<RpcResponse> dispatch(platform::Shell& shell, SharedTable commands, RpcRequest request);

// The sentence of a refused request: the bridge holds too many bytes of other requests.
inline constexpr std::string_view kBusy = "request refused: the bridge is holding too many bytes of other requests";

// Binds 127.0.0.1 on a port that the system picks and starts the accept loop; the caller publishes the state.
// A handshake that names an origin (a browser's) must name one of `page_origins`, as `location.origin`
// writes them: a page the user browses elsewhere cannot reach the port. Clients outside a browser name none.
platform::Task<util::Expected<local_files::BridgeState>> start(platform::Shell& shell, SharedTable commands,
                                                               Limits limits = {},
                                                               std::vector<std::string> page_origins = {});

// What setup starts: start, log, publish the state in `slot`; a failure is logged and the program runs on
// without.
platform::Task<void> start_task(platform::Shell& shell, SharedTable commands,
                                std::shared_ptr<local_files::BridgeSlot> slot, Limits limits = {},
                                std::vector<std::string> page_origins = {});

}  // namespace app::ws_bridge
