/*
 * Serves JSON requests for the local file functions over a WebSocket bound to 127.0.0.1. start
 * makes a fresh token, binds a port the system picks and spawns run_server, whose accept loop
 * hands each accepted connection to handle_connection on a strand of its own. A connection must
 * first send an "auth" request with the token; after that its text messages go through
 * parse_request and dispatch, one at a time, and the answer is sent before the next message is
 * read. The accept loop, the stop function and the running connections share one Listener, which
 * holds the stop flag and the connection count. A connection and its authentication deadline share
 * one Connection.
 */
#include "local_files/ws_bridge.h"

#include <openssl/crypto.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "local_files/approvals.h"
#include "local_files/local_files.h"
#include "util/json_mismatch.h"
#include "util/log.h"
#include "util/text.h"
#include "util/uuid.h"

namespace ws_bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using nlohmann::ordered_json;

// The type checks come before get, which would throw on another type. The params go on as they
// are, null when the client sent none, because the method that uses them does its own checks.
Result<RpcRequest> request_from(const json& id, const json& method, json params) {
  if (!id.is_string()) return std::unexpected(util::json_mismatch(id, "a string"));
  if (!method.is_string()) return std::unexpected(util::json_mismatch(method, "a string"));
  return RpcRequest{id.get<std::string>(), method.get<std::string>(), std::move(params)};
}

// Nothing is returned for an absent key and for an unusable value alike. The JSON library counts
// unsigned numbers as integers too, so the first test leaves them out and the second one checks
// their range: -7 takes the first branch, 7 is parsed as unsigned and takes the second, and
// 9223372036854775808 is one too large and gives nothing. A fraction such as 7.0 gives nothing
// either.
std::optional<std::int64_t> signed_param(const json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return std::nullopt;
}

// The counterpart for values that must not be negative: 3 is returned, while -1, 3.0 and "3" count
// as absent. The sign is checked before the cast, since -1 would otherwise turn into the largest
// 64-bit value.
std::optional<std::uint64_t> unsigned_param(const json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// A value of another type counts as absent, so a caller that needs the text reports a number under
// this key as a missing param. An empty string is present and is returned as such.
std::optional<std::string> text_param(const json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_param(const json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

RpcResponse missing(const std::string& id, std::string_view which) {
  return RpcResponse::failed(id, kInvalidParams, "missing param: " + std::string(which));
}

// Turns the outcome of an operation into a response. A value with a to_json of its own is sent as
// that; any other is taken as a list whose items have one, and an empty list is sent as [] rather
// than null. The choice is made at compile time, so a type needs to support just the branch it
// takes.
template <class T>
RpcResponse answer(const std::string& id, Result<T> result) {
  if (!result) return RpcResponse::failed(id, kOperationFailed, std::move(result.error()));
  if constexpr (requires { result->to_json(); }) {
    return RpcResponse::ok(id, result->to_json());
  } else {
    auto list = ordered_json::array();
    for (const auto& item : *result) list.push_back(item.to_json());
    return RpcResponse::ok(id, std::move(list));
  }
}

// The plain success result {"ok": true}, built once. RpcResponse::ok takes its result by value, so
// a response gets a copy and the shared one stays unchanged.
const ordered_json& done() {
  static const ordered_json value = {{"ok", true}};
  return value;
}

// ---- methods -------------------------------------------------------------------------------------------

RpcResponse dispatch_list_dir(platform::Shell& shell, const std::string& id, const json& params) {
  // The params are checked before the store is looked up, so a bad request is reported as such
  // even when the store cannot be had. The same order holds in the other methods that use the
  // store.
  auto scope = scope_param(params);
  if (!scope) return missing(id, "scope");
  auto path = text_param(params, "path");
  if (!path) return missing(id, "path");
  auto store = folder_store::registered(shell);
  if (!store) return RpcResponse::failed(id, kOperationFailed, store.error());
  // Both options go on as optionals: a "recursive" that is not a boolean, or a "max_depth" of -1,
  // is handed over as if it had not been given, and raises no error.
  return answer(id, local_files::list_dir_inner(**store, *scope, *path, bool_param(params, "recursive"),
                                                unsigned_param(params, "max_depth")));
}

// The id and the params are taken by value because this is a coroutine: its own copies live in its
// frame while it is suspended, whatever becomes of the caller's. The shell is only referred to and
// must outlive the task.
platform::Task<RpcResponse> dispatch_read_file(platform::Shell& shell, std::string id, json params) {
  auto scope = scope_param(params);
  if (!scope) co_return missing(id, "scope");
  auto path = text_param(params, "path");
  if (!path) co_return missing(id, "path");
  co_return answer(id, co_await local_files::read_file_inner(shell, *scope, *path));
}

platform::Task<RpcResponse> dispatch_write_file(platform::Shell& shell, std::string id, json params) {
  auto scope = scope_param(params);
  if (!scope) co_return missing(id, "scope");
  auto path = text_param(params, "path");
  if (!path) co_return missing(id, "path");
  auto content = text_param(params, "content");
  // Empty content passes this test, since the param is present; just an absent or non-text
  // "content" is refused.
  if (!content) co_return missing(id, "content");
  auto written = co_await local_files::write_file_inner(shell, *scope, *path, *content);
  if (!written) co_return RpcResponse::failed(id, kOperationFailed, written.error());
  co_return RpcResponse::ok(id, done());
}

// Asks the user for a folder and attaches the one picked to the scope. Cancelling is not an error:
// the client gets a null result, and an attached folder comes back as an object, so the client can
// tell the two apart.
platform::Task<RpcResponse> dispatch_pick_folder(platform::Shell& shell, std::string id, json params) {
  auto scope = scope_param(params);
  if (!scope) co_return missing(id, "scope");
  util::log("WS bridge: pick_folder called");
  auto answer = co_await platform::ask_folder(shell);
  // There are two layers of "nothing" here: the outer one means that no answer arrived at all, the
  // inner one that the user answered without picking a folder. Both must be ruled out before the
  // double dereference below.
  if (!answer) {
    util::log("WS bridge: pick_folder dialog cancelled (channel dropped)");
    co_return RpcResponse::ok(id, nullptr);
  }
  if (!*answer) {
    util::log("WS bridge: pick_folder: user cancelled");
    co_return RpcResponse::ok(id, nullptr);
  }
  // A path from the file system may hold bytes that are not valid UTF-8. The converted text is
  // what gets logged and attached.
  auto path = util::to_valid_utf8(**answer);
  util::log("WS bridge: picked folder: " + path);
  auto store = folder_store::registered(shell);
  if (!store) co_return RpcResponse::failed(id, kOperationFailed, store.error());
  auto folder = (*store)->attach(*scope, path);
  if (!folder) {
    util::log("WS bridge: attach error: " + folder.error());
    co_return RpcResponse::failed(id, kOperationFailed, folder.error());
  }
  util::log("WS bridge: attached folder: " + path);
  co_return RpcResponse::ok(id, folder->to_json());
}

RpcResponse dispatch_rebind_scope(platform::Shell& shell, const std::string& id, const json& params) {
  auto from = text_param(params, "from");
  auto to = text_param(params, "to");
  // One message covers both names, so a client that left out just one of them is still told
  // "from/to".
  if (!from || !to) return missing(id, "from/to");
  auto store = folder_store::registered(shell);
  if (!store) return RpcResponse::failed(id, kOperationFailed, store.error());
  auto moved = (*store)->rebind(*from, *to);
  if (!moved) return RpcResponse::failed(id, kOperationFailed, moved.error());
  return RpcResponse::ok(id, ordered_json{{"moved", *moved}});
}

// Unlike the plain store call, a change of mode also forgets what the user allowed earlier, as the page's
// command does: otherwise a folder set back to "manual" would stay allowed without being asked.
RpcResponse dispatch_set_approval(platform::Shell& shell, const std::string& id, const json& params) {
  auto scope = scope_param(params);
  if (!scope) return missing(id, "scope");
  auto folder_id = signed_param(params, "id");
  if (!folder_id) return missing(id, "id");
  // Only the exact text "auto" selects the automatic mode. An absent mode, a value that is not
  // text, or "Auto" falls back to manual, the mode that asks.
  auto mode = text_param(params, "mode") == "auto" ? folder_store::ApprovalMode::automatic
                                                   : folder_store::ApprovalMode::manual;
  auto store = folder_store::registered(shell);
  if (!store) return RpcResponse::failed(id, kOperationFailed, store.error());
  if (auto set = (*store)->set_approval(*scope, *folder_id, mode); !set) {
    return RpcResponse::failed(id, kOperationFailed, set.error());
  }
  // This comes after the store has accepted the change: when set_approval fails, the method has
  // already returned and the earlier permissions stand as they were.
  shell.state<approvals::Approvals>().revoke(*scope, *folder_id);
  return RpcResponse::ok(id, done());
}

RpcResponse dispatch_search_files(platform::Shell& shell, const std::string& id, const json& params) {
  auto scope = scope_param(params);
  if (!scope) return missing(id, "scope");
  auto query = text_param(params, "query");
  if (!query) return missing(id, "query");
  auto store = folder_store::registered(shell);
  if (!store) return RpcResponse::failed(id, kOperationFailed, store.error());
  return answer(id, local_files::search_files_inner(**store, *scope, *query, signed_param(params, "folder_id")));
}

RpcResponse dispatch_list_attached(platform::Shell& shell, const std::string& id, const json& params) {
  auto scope = scope_param(params);
  if (!scope) return missing(id, "scope");
  auto store = folder_store::registered(shell);
  if (!store) return RpcResponse::failed(id, kOperationFailed, store.error());
  return answer(id, (*store)->list(*scope));
}

RpcResponse dispatch_detach_folder(platform::Shell& shell, const std::string& id, const json& params) {
  auto scope = scope_param(params);
  if (!scope) return missing(id, "scope");
  auto folder_id = signed_param(params, "id");
  if (!folder_id) return missing(id, "id");
  auto store = folder_store::registered(shell);
  if (!store) return RpcResponse::failed(id, kOperationFailed, store.error());
  if (auto detached = (*store)->detach(*scope, *folder_id); !detached) {
    return RpcResponse::failed(id, kOperationFailed, detached.error());
  }
  // What the user allowed for this folder is dropped along with it, but only once the detach has
  // succeeded; a failed detach leaves both as they were.
  shell.state<approvals::Approvals>().revoke(*scope, *folder_id);
  return RpcResponse::ok(id, done());
}

RpcResponse dispatch_scan_data_files(platform::Shell& shell, const std::string& id, const json& params) {
  auto scope = scope_param(params);
  if (!scope) return missing(id, "scope");
  auto store = folder_store::registered(shell);
  if (!store) return RpcResponse::failed(id, kOperationFailed, store.error());
  return answer(id, local_files::scan_data_files_inner(**store, *scope, signed_param(params, "folder_id")));
}

// ---- server --------------------------------------------------------------------------------------------

using Socket = websocket::stream<beast::tcp_stream>;

// A write error is dropped here: on a broken connection the next read in handle_connection fails
// and ends the loop. The response text is a temporary of the awaited expression, so it lives until
// the write is done, which the buffer needs because it only points at it.
platform::Task<void> send(Socket& socket, const RpcResponse& response) {
  beast::error_code ignored;
  socket.text(true);
  co_await socket.async_write(asio::buffer(response.to_text()), asio::redirect_error(asio::use_awaitable, ignored));
}

// The ordinary ways for a connection to end. handle_connection does not log them as read errors,
// unless the deadline was what closed the socket.
bool is_end_of_stream(const beast::error_code& error) {
  return error == websocket::error::closed || error == asio::error::eof || error == beast::error::timeout;
}

// Stands in for the request's id when the message could not be parsed and so gave none.
const std::string kUnknownId = "unknown";

// Judges the first request but changes no state; handle_connection marks the connection as
// authenticated when the response carries no error. Any other method is refused, "ping" included,
// and an absent token gets the same answer as a wrong one.
RpcResponse authenticate(const RpcRequest& request, const std::string& token) {
  if (request.method != "auth") return RpcResponse::failed(request.id, kInvalidRequest, "first message must be auth");
  auto given = text_param(request.params, "token");
  if (!given || !token_matches(*given, token)) return RpcResponse::failed(request.id, kInvalidRequest, "invalid token");
  return RpcResponse::ok(request.id, ordered_json{{"authenticated", true}});
}

// One connection's socket and whether it has shown the token, shared with its authentication deadline.
// Both run on the connection's strand, so the deadline never closes a connection that authenticated.
struct Connection {
  explicit Connection(tcp::socket stream) : socket(std::move(stream)) {}
  Socket socket;
  bool authenticated = false;
  // Set just before the deadline closes the socket, so that the error this causes in the pending
  // operation can be reported by its real cause.
  bool deadline_passed = false;
};

// Closing the descriptor is the one sure way to end whatever is pending when the deadline passes: a
// handshake, a read, or the close handshake that the WebSocket layer waits out after refusing a message.
void arm_authentication_deadline(asio::steady_timer& deadline, const std::shared_ptr<Connection>& connection) {
  // The weak pointer keeps a waiting timer from prolonging the connection's life. Cancelling the
  // timer gives an error here, but a handler that was already queued when cancel was called still
  // runs without one, and for that case the authenticated flag is checked as well.
  deadline.async_wait([weak = std::weak_ptr<Connection>(connection)](beast::error_code error) {
    auto connection = weak.lock();
    if (error || !connection || connection->authenticated) return;
    connection->deadline_passed = true;
    beast::error_code ignored;
    beast::get_lowest_layer(connection->socket).socket().close(ignored);
  });
}

// An operation cut off by the deadline fails with an error that speaks of the closed socket, not
// of the reason, so the flag takes precedence over the error's own message.
std::string describe(const beast::error_code& error, const Connection& connection) {
  return connection.deadline_passed ? std::string("no authentication in time") : error.message();
}

// Ends a connection that never showed the token: a close frame, then the socket, without waiting for the
// peer's close frame as the WebSocket close handshake would (a stranger need never send one).
platform::Task<void> close_unheard(Socket& socket) {
  static constexpr unsigned char kNormalClosure[] = {0x88, 0x02, 0x03, 0xe8};
  auto& stream = beast::get_lowest_layer(socket).socket();
  beast::error_code ignored;
  // The frame is written straight to the TCP socket, past the WebSocket layer, so it is sent only
  // while both still count as open. After the deadline the descriptor is already closed, and the
  // calls below merely return errors that are ignored.
  if (stream.is_open() && socket.is_open()) {
    co_await asio::async_write(stream, asio::buffer(kNormalClosure), asio::redirect_error(asio::use_awaitable, ignored));
  }
  stream.shutdown(tcp::socket::shutdown_both, ignored);
  stream.close(ignored);
}

// Runs one connection from handshake to close. Only a failed handshake is returned as an error; a
// later read error is logged here and counts as a normal end. The arguments other than the shell
// are held by value, since the task outlives the turn of the accept loop that started it.
platform::Task<Result<void>> handle_connection(platform::Shell& shell, tcp::socket stream, std::string peer,
                                               std::string token, Limits limits) {
  auto connection = std::make_shared<Connection>(std::move(stream));
  auto& socket = connection->socket;
  // Started before the handshake, so its time covers the handshake and the "auth" request
  // together. The timer runs on the socket's executor, the connection's strand, which is what
  // keeps its handler from running at the same moment as this task.
  asio::steady_timer deadline(socket.get_executor(), limits.authentication_deadline);
  arm_authentication_deadline(deadline, connection);
  // Turns off the WebSocket layer's own handshake and idle timeouts and its keep-alive pings.
  // Until authentication the deadline above is the limit on time; afterwards a client may stay
  // quiet without being cut off.
  socket.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                    false});
  // A peer that has not shown the token gets this lower or separate limit on message size; it is
  // replaced once authentication succeeds. A longer message makes the read fail, which ends the
  // loop.
  socket.read_message_max(limits.unauthenticated_message);
  socket.write_buffer_bytes(kBufferBytes);
  beast::error_code error;
  co_await socket.async_accept(asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return std::unexpected("WS handshake failed: " + describe(error, *connection));

  for (;;) {
    beast::flat_buffer buffer;
    co_await socket.async_read(buffer, asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      // The deadline is tested first because closing the socket could surface as one of the
      // ordinary endings, which would otherwise go unlogged.
      if (connection->deadline_passed || !is_end_of_stream(error)) {
        util::log("WS bridge: read error from " + peer + ": " + describe(error, *connection));
      }
      break;
    }
    if (!socket.got_text()) continue;  // binary messages mean nothing here
    // Every answer is made before it is awaited: g++ 12 miscompiles literals inside co_await arguments.
    RpcResponse response;
    bool close_after = false;
    auto request = parse_request(beast::buffers_to_string(buffer.data()));
    if (!request) {
      response = RpcResponse::failed(kUnknownId, kParseError, "parse error: " + request.error());
      // A stranger's garbage ends the connection; a client that showed the token may still err.
      close_after = !connection->authenticated;
    } else if (connection->authenticated) {
      // The loop waits for the method to finish before it reads again, so answers leave in the
      // order of the requests. While a folder dialog is open, later messages on this connection
      // wait.
      response = co_await dispatch(shell, std::move(*request));
    } else {
      response = authenticate(*request, token);
      if (response.error) {
        close_after = true;
      } else {
        // The flag is set before the timer is cancelled and before anything is awaited, so a
        // deadline handler that is already queued finds it set and leaves the socket open.
        connection->authenticated = true;
        deadline.cancel();
        socket.read_message_max(kLargestMessage);
      }
    }
    co_await send(socket, response);
    // The break comes after the send, so that a refused client still gets the reason before the
    // connection ends.
    if (close_after) break;
  }
  util::log("WS bridge: connection closed from " + peer);
  if (!connection->authenticated) {
    co_await close_unheard(socket);
  } else if (socket.is_open()) {
    // A client that closed the connection itself leaves the socket no longer open, and then there
    // is no close handshake left to do. An error during the handshake changes nothing, as the task
    // ends here anyway.
    co_await socket.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, error));
  }
  co_return Result<void>();
}

std::string address_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Whether one more connection would leave fewer than `reserve` descriptors below the process's limit.
bool near_descriptor_limit(std::size_t reserve) {
  rlimit limit{};
  // With no limit, or one that cannot be read, there is nothing to compare with, and connections
  // are not refused on this ground.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  std::error_code error;
  std::size_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    ++open;
  }
  if (error) return true;  // not even one descriptor left to count them with
  // The count includes the descriptor the directory iterator holds while it lists, and the
  // connection just accepted. With a limit of 1024 and a reserve of 64, 959 open descriptors still
  // pass, since 959 + 64 is 1023, while 960 reach the limit.
  return open + reserve >= limit.rlim_cur;
}

// Owned jointly by the accept loop, the stop function and the places of running connections, so it
// lasts until the last of them is gone. The flag and the count are atomic because they are touched
// from outside the accept loop: by whoever calls stop, and by connection tasks as they end.
struct Listener {
  Listener(tcp::acceptor acceptor, Limits limits) : acceptor(std::move(acceptor)), limits(limits) {}
  tcp::acceptor acceptor;
  const Limits limits;
  std::atomic<bool> stopping = false;
  std::atomic<std::size_t> connections = 0;
};

// One of the listener's connection places, held for as long as the connection's task lives.
class ConnectionPlace {
 public:
  explicit ConnectionPlace(std::shared_ptr<Listener> listener) : listener_(std::move(listener)) {
    ++listener_->connections;
  }
  // Moving empties the source's pointer, so the destructor of the moved-from object does not count
  // down and one connection is counted once. Assignment is deleted because it would overwrite a
  // held place without giving it back.
  ConnectionPlace(ConnectionPlace&& other) noexcept = default;
  ConnectionPlace& operator=(ConnectionPlace&&) = delete;
  ~ConnectionPlace() {
    if (listener_) --listener_->connections;
  }

 private:
  std::shared_ptr<Listener> listener_;
};

// Gives the reason to turn a connection away, or nothing. The connection being judged has no place
// yet, so with a limit of 8 the eighth is let in and the ninth refused. The count is tested first,
// as it is far cheaper than listing the descriptors.
std::optional<std::string> refusal(const Listener& listener) {
  if (listener.connections >= listener.limits.connections) return "too many connections";
  if (near_descriptor_limit(listener.limits.descriptor_reserve)) return "too few descriptors left";
  return std::nullopt;
}

// Like the runtime's spawn, but the task resumes only on its own strand, which its timers share.
void spawn_on(asio::any_io_executor strand, platform::Task<void> task) {
  asio::co_spawn(std::move(strand), std::move(task), [](std::exception_ptr error) {
    if (error) util::log("background task failed: " + platform::describe_exception(error));
  });
}

platform::Task<void> run_server(platform::Shell& shell, std::shared_ptr<Listener> listener, std::string token) {
  for (;;) {
    beast::error_code error;
    // Each connection gets a strand of its own, which its authentication deadline shares.
    auto strand = asio::make_strand(listener->acceptor.get_executor());
    tcp::socket stream =
        co_await listener->acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, error));
    // Tested before the error, because stopping cancels the pending accept and so makes it fail:
    // the other order would log that as an accept error and go on accepting. A connection that
    // arrives just as the server stops is dropped with the stream.
    if (listener->stopping) {
      util::log("WS bridge: shutting down");
      listener->acceptor.close(error);
      co_return;
    }
    if (error) {
      util::log("WS bridge: accept error: " + error.message());
      // Out of descriptors, accepting fails at once every time: pause rather than spin.
      co_await platform::Runtime::sleep(std::chrono::milliseconds(50));
      continue;
    }
    beast::error_code peer_error;
    auto peer = address_text(stream.remote_endpoint(peer_error));
    if (auto refused = refusal(*listener)) {
      util::log("WS bridge: connection refused from " + peer + ": " + *refused);
      continue;  // the stream closes as it goes
    }
    util::log("WS bridge: connection from " + peer);
    // The lambda captures nothing and takes all it needs as parameters: those are kept in the
    // coroutine's frame, while the lambda object itself is gone after this statement. The place is
    // taken here, before the next accept, so the next refusal check already counts this
    // connection.
    spawn_on(strand, [](platform::Shell& shell, tcp::socket stream, std::string peer, std::string token,
                        [[maybe_unused]] ConnectionPlace place, Limits limits) -> platform::Task<void> {
      auto handled = co_await handle_connection(shell, std::move(stream), std::move(peer), std::move(token), limits);
      if (!handled) util::log("WS bridge: connection error: " + handled.error());
    }(shell, std::move(stream), peer, token, ConnectionPlace(listener), listener->limits));
  }
}

}  // namespace

RpcResponse RpcResponse::ok(std::string id, ordered_json result) {
  return RpcResponse{std::move(id), std::move(result), std::nullopt};
}

RpcResponse RpcResponse::failed(std::string id, std::int32_t code, std::string message) {
  return RpcResponse{std::move(id), std::nullopt, RpcError{code, std::move(message)}};
}

// Writes the id and then either the error or the result, not both; a response with neither has a
// null result. The output is compact, and bytes that are not valid UTF-8 are replaced, where the
// library's default would throw.
std::string RpcResponse::to_text() const {
  ordered_json j;
  j["id"] = id;
  if (error) {
    j["error"] = ordered_json{{"code", error->code}, {"message", error->message}};
  } else {
    j["result"] = result.value_or(nullptr);
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Accepts a request as an object, {"id": "1", "method": "ping"}, or as an array in the order id,
// method, params, such as ["1", "ping"]. Failures come back as text. Unknown keys of the object
// are ignored.
Result<RpcRequest> parse_request(std::string_view text) {
  // Duplicate keys of the request object are refused; the JSON reader would silently keep the last.
  std::set<std::string> seen;
  std::optional<std::string> duplicate;
  // Depth 1 is the request object itself, so a key repeated deeper, inside the params, is not
  // noticed. The callback returns true throughout to keep all that is parsed; the first repeated
  // key is remembered and reported after parsing.
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && !seen.insert(parsed.get<std::string>()).second) {
      duplicate = duplicate.value_or(parsed.get<std::string>());
    }
    return true;
  };
  json value;
  try {
    value = json::parse(text, watch);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > 3) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct RpcRequest with 3 elements");
    }
    // With two elements the params are null, just as when an object has no "params" key.
    return request_from(value[0], value[1], value.size() == 3 ? value[2] : json());
  }
  if (!value.is_object()) return std::unexpected(util::json_mismatch(value, "struct RpcRequest"));
  if (duplicate) return std::unexpected("duplicate field `" + *duplicate + "`");
  for (auto key : {"id", "method"}) {
    if (!value.contains(key)) return std::unexpected("missing field `" + std::string(key) + "`");
  }
  return request_from(value["id"], value["method"], value.value("params", json()));
}

// The lengths are compared first, since the comparison reads token.size() bytes from both texts.
// CRYPTO_memcmp takes the same time wherever the first difference lies, so the timing does not
// tell how much of a guess was right.
bool token_matches(std::string_view given, std::string_view token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

Result<std::string> scope_param(const json& params) {
  auto scope = text_param(params, "scope");
  if (!scope) return std::unexpected(std::string("missing param: scope"));
  return *scope;
}

// Picks the method by its exact name. It does not look at authentication: handle_connection calls
// it only for a connection that has shown the token. The request is held by value, so the
// references below stay valid while a method is awaited. An unknown name is answered with an
// error, and the connection goes on.
platform::Task<RpcResponse> dispatch(platform::Shell& shell, RpcRequest request) {
  const auto& id = request.id;
  const auto& method = request.method;
  const auto& params = request.params;
  if (method == "ping") co_return RpcResponse::ok(id, ordered_json{{"pong", true}});
  if (method == "list_dir") co_return dispatch_list_dir(shell, id, params);
  if (method == "read_file") co_return co_await dispatch_read_file(shell, id, params);
  if (method == "write_file") co_return co_await dispatch_write_file(shell, id, params);
  if (method == "pick_folder") co_return co_await dispatch_pick_folder(shell, id, params);
  if (method == "rebind_scope") co_return dispatch_rebind_scope(shell, id, params);
  if (method == "set_approval") co_return dispatch_set_approval(shell, id, params);
  if (method == "search_files") co_return dispatch_search_files(shell, id, params);
  if (method == "list_attached") co_return dispatch_list_attached(shell, id, params);
  if (method == "detach_folder") co_return dispatch_detach_folder(shell, id, params);
  if (method == "scan_data_files") co_return dispatch_scan_data_files(shell, id, params);
  co_return RpcResponse::failed(id, kMethodNotFound, "unknown method: " + method);
}

platform::Task<Result<local_files::BridgeState>> start(platform::Shell& shell, Limits limits) {
  auto token = util::uuid_v4();
  auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_shared<Listener>(tcp::acceptor(executor), limits);
  beast::error_code error;
  // Port 0 lets the system choose a free one, so the number is known only after binding and is
  // read back below.
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  listener->acceptor.open(loopback.protocol(), error);
  if (!error) listener->acceptor.bind(loopback, error);
  if (!error) listener->acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) co_return std::unexpected("cannot bind WS bridge: " + error.message());
  auto local = listener->acceptor.local_endpoint(error);
  if (error) co_return std::unexpected("cannot get local addr: " + error.message());
  util::log("WS bridge listening on 127.0.0.1:" + std::to_string(local.port()));
  // The server task gets a copy of the token, because the original is moved into the returned
  // state further down.
  shell.runtime().spawn(run_server(shell, listener, token));
  // The flag is set before the cancel is posted, so the accept loop finds it when the cancelled
  // accept wakes it. The cancel runs on the acceptor's executor instead of in the caller's thread.
  // Connections that are already open are not ended by this.
  auto stop = [listener] {
    listener->stopping = true;
    asio::post(listener->acceptor.get_executor(), [listener] {
      beast::error_code ignored;
      listener->acceptor.cancel(ignored);
    });
  };
  co_return local_files::BridgeState{std::move(token), local.port(), std::move(stop)};
}

// A failed start is only logged: no state is handed to the shell, and the caller gets no error.
platform::Task<void> start_task(platform::Shell& shell, Limits limits) {
  auto started = co_await start(shell, limits);
  if (!started) {
    util::log("WS bridge failed to start: " + started.error());
    co_return;
  }
  util::log("WS bridge started on port " + std::to_string(started->port));
  shell.manage(std::make_shared<local_files::BridgeState>(std::move(*started)));
}

}  // namespace ws_bridge
