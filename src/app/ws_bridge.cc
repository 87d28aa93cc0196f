#include "app/ws_bridge.h"

#include <openssl/crypto.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <limits>
#include <map>
#include <vector>

#include "platform/oneshot.h"
#include "platform/sockets.h"
#include "util/json_mismatch.h"
#include "util/json_text.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/text.h"
#include "util/thread_annotations.h"
#include "util/uuid.h"

namespace app::ws_bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;
using nlohmann::ordered_json;

util::Expected<RpcRequest> request_from(const json& id, const json& method, json params) {
  if (!id.is_string()) return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(id, "a string"));
  if (!method.is_string())
    return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(method, "a string"));
  return RpcRequest{id.get<std::string>(), method.get<std::string>(), std::move(params)};
}

std::optional<std::string> text_param(const json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ---- methods -------------------------------------------------------------------------------------------

// Whether a JSON value is of the type the bridge takes for the parameter. A number with a fraction or an
// exponent is read as a float, never as an integer, so 3.0 is no id.
bool has_type(const json& value, Param::Type type) {
  auto signed_64 = [&value] {
    return value.is_number_integer() &&
           (!value.is_number_unsigned() ||
            value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  };
  switch (type) {
    case Param::Type::text: return value.is_string();
    case Param::Type::integer:
    case Param::Type::id: return signed_64();
    case Param::Type::flag: return value.is_boolean();
    case Param::Type::count:
      return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    case Param::Type::approval_mode: return value == "auto";
  }
  return false;
}

bool required(Param::Type type) { return type == Param::Type::text || type == Param::Type::integer; }

// The command's arguments, or the sentence for the first required parameter that is absent or of another
// type. Only values of the right type reach the command, so it never refuses what the bridge let through.
util::Expected<json> arguments(const Method& method, json& params) {
  auto args = json::object();
  for (const auto& param : method.params) {
    json* given = nullptr;
    if (params.is_object()) {
      auto it = params.find(param.name);
      if (it != params.end() && has_type(*it, param.type)) given = &*it;
    }
    if (param.type == Param::Type::approval_mode) {
      // Anything but exactly "auto" asks before use.
      args[param.key] = given ? "auto" : "manual";
    } else if (given) {
      // Moved, not copied: a parameter may be most of a request of many megabytes.
      args[param.key] = std::move(*given);
    } else if (required(param.type)) {
      return util::fail(util::ErrorKind::invalid_argument, "missing param: " + std::string(param.missing));
    }
  }
  return args;
}

RpcResponse response_of(const std::string& id, Shape shape, app::Outcome outcome) {
  if (auto* failure = std::get_if<app::Failure>(&outcome)) {
    return RpcResponse::failed(id, failure->bad_arguments ? kInvalidParams : kOperationFailed,
                               std::move(failure->sentence));
  }
  if (auto* written = std::get_if<util::JsonText>(&outcome)) {
    switch (shape) {
      case Shape::done: return RpcResponse::ok(id, ordered_json{{"ok", true}});
      case Shape::moved:
        return RpcResponse::ok_text(id, util::JsonText("{\"moved\":" + std::string(written->value()) + "}"));
      case Shape::value: break;
    }
    return RpcResponse::ok_text(id, std::move(*written));
  }
  auto* value = std::get_if<ordered_json>(&outcome);
  if (!value) return RpcResponse::failed(id, kOperationFailed, "the command answered with raw bytes");
  switch (shape) {
    case Shape::done: return RpcResponse::ok(id, ordered_json{{"ok", true}});
    case Shape::moved: return RpcResponse::ok(id, ordered_json{{"moved", std::move(*value)}});
    case Shape::value: break;
  }
  return RpcResponse::ok(id, std::move(*value));
}

// Runs one command's row on the main thread, where the page's calls run too, and waits for its answer; a
// row answers from the main thread or from its own task. The table goes along, so that the row and what it
// works with outlive the call.
platform::Task<std::optional<app::Outcome>> run_command(platform::Shell& shell, SharedTable commands,
                                                        const app::Row& row, std::string command, json args) {
  auto [sender, receiver] = platform::OneShot<app::Outcome>::make();
  app::Invocation call{
      std::move(command), std::move(args),
      app::Reply([sender = std::move(sender)](app::Outcome outcome) mutable { sender.send(std::move(outcome)); })};
  shell.run_on_main(
      [commands = std::move(commands), &row, call = std::move(call)]() mutable { row.run(std::move(call)); });
  auto answered = co_await receiver.recv();
  if (auto* outcome = std::get_if<app::Outcome>(&answered)) co_return std::move(*outcome);
  co_return std::nullopt;  // the row was not there, or dropped the call unanswered
}

// ---- server --------------------------------------------------------------------------------------------

using Socket = websocket::stream<beast::tcp_stream>;

platform::Task<void> send(Socket& socket, const RpcResponse& response) {
  beast::error_code ignored;
  socket.text(true);
  co_await socket.async_write(asio::buffer(response.to_text()), asio::redirect_error(asio::use_awaitable, ignored));
}

bool is_end_of_stream(const beast::error_code& error) {
  return error == websocket::error::closed || error == asio::error::eof || error == beast::error::timeout;
}

const std::string kUnknownId = "unknown";

// The largest opening handshake: a browser's is well under 2 KiB.
constexpr std::size_t kHandshakeBytes = 16 * 1024;

// Bytes that all connections' requests hold at once, within one bound; any strand may take and give.
class InFlight {
 public:
  explicit InFlight(std::size_t bound) : bound_(bound) {}
  bool take(std::size_t bytes) {
    auto held = held_.load();
    do {
      if (bytes > bound_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void give(std::size_t bytes) { held_ -= bytes; }

 private:
  const std::size_t bound_;
  std::atomic<std::size_t> held_ = 0;
};

// What one request holds of the bound, given back when it is answered.
class Held {
 public:
  explicit Held(InFlight& in_flight) : in_flight_(in_flight) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { in_flight_.give(bytes_); }
  // Holds `bytes` in all, or holds what it held and answers false when the bound has no room.
  bool hold(std::size_t bytes) {
    if (bytes <= bytes_) return true;
    if (!in_flight_.take(bytes - bytes_)) return false;
    bytes_ = bytes;
    return true;
  }

 private:
  InFlight& in_flight_;
  std::size_t bytes_ = 0;
};

enum class Read { message, failed, over_bound };

// Reads one whole message. The WebSocket layer limits only the size of a message, and checks it against
// each frame's header as the frame begins: the bytes already read of the message plus the length the
// frame declares. Moving that limit to what has been read plus one frame, before each part is read, makes
// the same check refuse a frame over `frame_limit` by its header, as well as a message over `message_limit`.
// Either refusal fails the read with "message too big" and sends the peer the close code for it.
// Once a frame's header is read its length is known, and the buffer grows by just that, so a message
// costs its own size and not up to twice it. When `held` has no room for the buffer, the rest of the
// message is read and dropped.
platform::Task<Read> read_message(Socket& socket, beast::flat_buffer& buffer, Held& held, std::size_t message_limit,
                                  std::size_t frame_limit, beast::error_code& error) {
  std::size_t read = 0;
  bool dropping = false;
  do {
    socket.read_message_max(std::min(message_limit, read + frame_limit));
    read += co_await socket.async_read_some(buffer, kBufferBytes, asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return Read::failed;
    if (socket.is_message_done()) break;
    if (!dropping) {
      // What the buffer takes before the next read: the rest of the frame once its header is read, else
      // room for one read. The buffer grows to the larger of that and twice what it holds.
      auto rest = socket.read_size_hint(1);
      auto wanted = buffer.size() + (rest > 1 ? rest : kBufferBytes);
      auto capacity = wanted <= buffer.capacity() ? buffer.capacity() : std::max(2 * buffer.size(), wanted);
      if (!held.hold(capacity)) {
        dropping = true;
      } else if (rest > 1) {
        buffer.reserve(wanted);
      }
    }
    if (dropping) buffer.clear();
  } while (true);
  if (dropping || !held.hold(buffer.capacity())) co_return Read::over_bound;
  co_return Read::message;
}

RpcResponse authenticate(const RpcRequest& request, const std::string& token) {
  if (request.method != "auth") return RpcResponse::failed(request.id, kInvalidRequest, "first message must be auth");
  auto given = text_param(request.params, "token");
  if (!given || !token_matches(*given, token)) return RpcResponse::failed(request.id, kInvalidRequest, "invalid token");
  return RpcResponse::ok(request.id, ordered_json{{"authenticated", true}});
}

// One connection's socket and whether it has shown the token, shared with its authentication deadline and
// with a newer stranger that may take its place. All of them run on the connection's strand, so neither
// closes a connection that authenticated.
struct Connection {
  Connection(tcp::socket stream, std::string peer, std::uint64_t number)
      : socket(std::move(stream)), peer(std::move(peer)), number(number) {}
  Socket socket;
  const std::string peer;
  const std::uint64_t number;  // in the order of arrival
  bool authenticated = false;
  bool deadline_passed = false;
  bool gave_place = false;
};

// Closing the descriptor is the one sure way to end whatever is pending: a handshake, a read, or the close
// handshake that the WebSocket layer waits out after refusing a message.
void close_stranger(Connection& connection) {
  if (connection.authenticated) return;
  beast::error_code ignored;
  beast::get_lowest_layer(connection.socket).socket().close(ignored);
}

void arm_authentication_deadline(asio::steady_timer& deadline, const std::shared_ptr<Connection>& connection) {
  deadline.async_wait([weak = std::weak_ptr<Connection>(connection)](beast::error_code error) {
    auto connection = weak.lock();
    if (error || !connection || connection->authenticated) return;
    connection->deadline_passed = true;
    close_stranger(*connection);
  });
}

std::string describe(const beast::error_code& error, const Connection& connection) {
  if (connection.deadline_passed) return "no authentication in time";
  if (connection.gave_place) return "its place went to a newer connection";
  return error.message();
}

// Ends a connection that never showed the token: a close frame, then the socket, without waiting for the
// peer's close frame as the WebSocket close handshake would (a stranger need never send one).
platform::Task<void> close_unheard(Socket& socket) {
  static constexpr unsigned char kNormalClosure[] = {0x88, 0x02, 0x03, 0xe8};
  auto& stream = beast::get_lowest_layer(socket).socket();
  beast::error_code ignored;
  if (stream.is_open() && socket.is_open()) {
    co_await asio::async_write(stream, asio::buffer(kNormalClosure),
                               asio::redirect_error(asio::use_awaitable, ignored));
  }
  stream.shutdown(tcp::socket::shutdown_both, ignored);
  stream.close(ignored);
}

// The connections that have not shown the token, oldest first; any strand may use it.
class Strangers {
 public:
  // Places a new connection. When `room` is false, the oldest stranger is taken out to make room and
  // returned, for the caller to close on its strand; none when there is no stranger to take out.
  std::optional<std::weak_ptr<Connection>> place(const std::shared_ptr<Connection>& connection, bool room) {
    util::Lock lock(mutex_);
    std::optional<std::weak_ptr<Connection>> oldest;
    if (!room) {
      if (by_age_.empty()) return std::nullopt;
      oldest = by_age_.begin()->second;
      by_age_.erase(by_age_.begin());
    }
    by_age_.emplace(connection->number, connection);
    return oldest;
  }
  // Takes a connection out for good, as it shows the token or ends. False when it was taken out before to
  // make room for a newer one.
  bool leave(std::uint64_t number) {
    util::Lock lock(mutex_);
    return by_age_.erase(number) > 0;
  }
  std::size_t size() {
    util::Lock lock(mutex_);
    return by_age_.size();
  }

 private:
  util::Mutex mutex_;
  std::map<std::uint64_t, std::weak_ptr<Connection>> by_age_ GUARDED_BY(mutex_);
};

struct Listener {
  Listener(tcp::acceptor acceptor, SharedTable commands, Limits limits, std::vector<std::string> origins,
           const util::Log& log)
      : acceptor(std::move(acceptor)),
        commands(std::move(commands)),
        limits(limits),
        origins(std::move(origins)),
        in_flight(limits.bytes_in_flight),
        stranger_lines(log, "WS bridge: lines about unauthenticated connections", limits.unauthenticated_lines,
                       limits.unauthenticated_lines_interval) {}
  tcp::acceptor acceptor;
  const SharedTable commands;
  const Limits limits;
  const std::vector<std::string> origins;
  std::atomic<bool> stopping = false;
  std::atomic<std::size_t> connections = 0;
  std::uint64_t accepted = 0;  // the accept loop's alone
  Strangers strangers;
  InFlight in_flight;
  util::LimitedLines stranger_lines;
};

// A line about a connection: those about strangers go through the listener's rate limit.
void log_about(platform::Shell& shell, Listener& listener, const Connection& connection, const std::string& line) {
  if (connection.authenticated) {
    shell.runtime().log().write(line);
  } else {
    listener.stranger_lines.write(line);
  }
}

// Whether a handshake may go on: a browser names the origin of the page that opens the connection, and only
// the app's own pages may reach the bridge; a client outside a browser names none.
bool origin_allowed(const http::request<http::empty_body>& request, const std::vector<std::string>& origins) {
  if (request.count(http::field::origin) == 0) return true;
  if (request.count(http::field::origin) > 1) return false;
  auto origin = request[http::field::origin];
  return std::ranges::any_of(origins, [origin](const std::string& own) { return own == origin; });
}

// The opening handshake, within kHandshakeBytes. A request from a page of another origin is answered
// 403 and fails.
platform::Task<util::Expected<void>> handshake(Socket& socket, const Connection& connection, const Listener& listener) {
  beast::error_code error;
  beast::flat_buffer opening(kHandshakeBytes);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kHandshakeBytes);
  co_await http::async_read(socket.next_layer(), opening, parser, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return util::fail(util::ErrorKind::io, "WS handshake failed: " + describe(error, connection));
  if (!origin_allowed(parser.get(), listener.origins)) {
    http::response<http::string_body> refusal{http::status::forbidden, parser.get().version()};
    refusal.set(http::field::connection, "close");
    refusal.body() = "origin not allowed";
    refusal.prepare_payload();
    co_await http::async_write(socket.next_layer(), refusal, asio::redirect_error(asio::use_awaitable, error));
    co_return util::fail(util::ErrorKind::denied, "WS handshake failed: origin not allowed");
  }
  co_await socket.async_accept(parser.get(), asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return util::fail(util::ErrorKind::io, "WS handshake failed: " + describe(error, connection));
  co_return util::Expected<void>();
}

std::string_view view_of(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

platform::Task<util::Expected<void>> handle_connection(platform::Shell& shell, std::shared_ptr<Listener> listener,
                                                       std::shared_ptr<Connection> connection, std::string token) {
  const Limits& limits = listener->limits;
  auto& socket = connection->socket;
  const auto& peer = connection->peer;
  asio::steady_timer deadline(socket.get_executor(), limits.authentication_deadline);
  arm_authentication_deadline(deadline, connection);
  socket.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  socket.write_buffer_bytes(kBufferBytes);
  auto opened = co_await handshake(socket, *connection, *listener);
  if (!opened) co_return opened;

  beast::error_code error;
  for (;;) {
    beast::flat_buffer buffer;
    Held held(listener->in_flight);
    auto message_limit = connection->authenticated ? limits.message : limits.unauthenticated_message;
    auto read = co_await read_message(socket, buffer, held, message_limit, limits.frame, error);
    if (read == Read::failed) {
      if (connection->deadline_passed || connection->gave_place || !is_end_of_stream(error)) {
        log_about(shell, *listener, *connection,
                  "WS bridge: read error from " + peer + ": " + describe(error, *connection));
      }
      break;
    }
    if (!socket.got_text()) continue;  // binary messages mean nothing here
    // Every answer is made before it is awaited: g++ 12 miscompiles literals inside co_await arguments.
    RpcResponse response;
    bool close_after = false;
    if (read == Read::over_bound) {
      response = RpcResponse::failed(kUnknownId, kOperationFailed, std::string(kBusy));
      close_after = !connection->authenticated;
      co_await send(socket, response);
      if (close_after) break;
      continue;
    }
    auto request = parse_request(view_of(buffer));
    // The text is done with once parsed; the request holds what it needs.
    buffer = beast::flat_buffer();
    if (!request) {
      response = RpcResponse::failed(kUnknownId, kParseError, "parse error: " + request.error().sentence);
      // A stranger's garbage ends the connection; a client that showed the token may still err.
      close_after = !connection->authenticated;
    } else if (connection->authenticated) {
      response = co_await dispatch(shell, listener->commands, std::move(*request));
    } else {
      response = authenticate(*request, token);
      if (response.error) {
        close_after = true;
      } else if (!listener->strangers.leave(connection->number)) {
        // Its place went to a newer connection a moment ago, and it is being closed.
        break;
      } else {
        connection->authenticated = true;
        deadline.cancel();
      }
    }
    co_await send(socket, response);
    if (close_after) break;
  }
  log_about(shell, *listener, *connection, "WS bridge: connection closed from " + peer);
  if (!connection->authenticated) {
    co_await close_unheard(socket);
  } else if (socket.is_open()) {
    co_await socket.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, error));
  }
  co_return util::Expected<void>();
}

std::string address_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// Whether one more connection would leave fewer than `reserve` descriptors below the process's limit.
bool near_descriptor_limit(std::size_t reserve) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  std::error_code error;
  std::size_t open = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error)) {
    ++open;
  }
  if (error) return true;  // not even one descriptor left to count them with
  return open + reserve >= limit.rlim_cur;
}

// One of the listener's connection places, held for as long as the connection's task lives.
class ConnectionPlace {
 public:
  ConnectionPlace(std::shared_ptr<Listener> listener, std::uint64_t number)
      : listener_(std::move(listener)), number_(number) {
    ++listener_->connections;
  }
  ConnectionPlace(ConnectionPlace&& other) noexcept = default;
  ConnectionPlace& operator=(ConnectionPlace&&) = delete;
  ~ConnectionPlace() {
    if (!listener_) return;
    listener_->strangers.leave(number_);
    --listener_->connections;
  }

 private:
  std::shared_ptr<Listener> listener_;
  std::uint64_t number_;
};

// Finds a place for a new connection. Strangers hold at most their own share of the places; when they
// hold all of it, or all places are taken, the oldest stranger gives its place up. Connections that
// authenticated are never made to leave. Connections being closed still count until they end, up to a
// ceiling of the two caps together.
std::optional<std::string> admit(Listener& listener, const std::shared_ptr<Connection>& connection) {
  const auto& limits = listener.limits;
  if (listener.connections >= limits.connections + limits.unauthenticated_connections) return "too many connections";
  if (near_descriptor_limit(limits.descriptor_reserve)) return "too few descriptors left";
  bool room =
      listener.connections < limits.connections && listener.strangers.size() < limits.unauthenticated_connections;
  auto oldest = listener.strangers.place(connection, room);
  if (room) return std::nullopt;
  if (!oldest) return "too many connections";
  if (auto stranger = oldest->lock()) {
    asio::post(stranger->socket.get_executor(), [stranger] {
      if (stranger->authenticated) return;
      stranger->gave_place = true;
      close_stranger(*stranger);
    });
  }
  return std::nullopt;
}

// Like the runtime's spawn, but the task resumes only on its own strand, which its timers share.
void spawn_on(asio::any_io_executor strand, platform::Task<void> task, util::Log log) {
  asio::co_spawn(std::move(strand), std::move(task), [log = std::move(log)](std::exception_ptr error) {
    if (error) log.write("background task failed: " + platform::describe_exception(error));
  });
}

platform::Task<void> run_server(platform::Shell& shell, std::shared_ptr<Listener> listener, std::string token) {
  for (;;) {
    beast::error_code error;
    // Each connection gets a strand of its own, which its authentication deadline shares.
    auto strand = asio::make_strand(listener->acceptor.get_executor());
    auto [accept_error, stream] = co_await platform::sockets::accept(listener->acceptor, strand);
    error = accept_error;
    if (listener->stopping) {
      shell.runtime().log().write("WS bridge: shutting down");
      listener->acceptor.close(error);
      co_return;
    }
    if (error) {
      listener->stranger_lines.write("WS bridge: accept error: " + error.message());
      // Out of descriptors, accepting fails at once every time: pause rather than spin.
      co_await platform::Runtime::sleep(std::chrono::milliseconds(50));
      continue;
    }
    beast::error_code peer_error;
    auto peer = address_text(stream.remote_endpoint(peer_error));
    auto number = ++listener->accepted;
    auto connection = std::make_shared<Connection>(std::move(stream), peer, number);
    if (auto refused = admit(*listener, connection)) {
      listener->stranger_lines.write("WS bridge: connection refused from " + peer + ": " + *refused);
      continue;  // the stream closes as it goes
    }
    listener->stranger_lines.write("WS bridge: connection from " + peer);
    spawn_on(
        strand,
        [](platform::Shell& shell, std::shared_ptr<Listener> listener, std::shared_ptr<Connection> connection,
           std::string token, [[maybe_unused]] ConnectionPlace place) -> platform::Task<void> {
          auto handled = co_await handle_connection(shell, listener, connection, std::move(token));
          if (!handled)
            log_about(shell, *listener, *connection, "WS bridge: connection error: " + handled.error().sentence);
        }(shell, listener, std::move(connection), token, ConnectionPlace(listener, number)),
        shell.runtime().log());
  }
}

}  // namespace

RpcResponse RpcResponse::ok(std::string id, ordered_json result) {
  return RpcResponse{std::move(id), std::move(result), std::nullopt};
}

RpcResponse RpcResponse::ok_text(std::string id, util::JsonText result) {
  return RpcResponse{std::move(id), std::nullopt, std::nullopt, std::move(result)};
}

RpcResponse RpcResponse::failed(std::string id, std::int32_t code, std::string message) {
  return RpcResponse{std::move(id), std::nullopt, RpcError{code, std::move(message)}};
}

std::string RpcResponse::to_text() const {
  if (result_text && !error) {
    std::string text;
    auto value = result_text->value();
    text.reserve(value.size() + id.size() + 24);
    text.append("{\"id\":");
    util::append_json_string(text, id);
    text.append(",\"result\":").append(value).push_back('}');
    return text;
  }
  ordered_json j;
  j["id"] = id;
  if (error) {
    j["error"] = ordered_json{{"code", error->code}, {"message", error->message}};
  } else {
    j["result"] = result.value_or(nullptr);
  }
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

util::Expected<RpcRequest> parse_request(std::string_view text) {
  // Duplicate keys of the request are refused; the JSON reader would silently keep the last.
  auto parsed = util::parse_json(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  json& value = parsed->value;
  if (!parsed->repeated.empty())
    return util::fail(util::ErrorKind::invalid_argument, util::duplicate_field(parsed->repeated.front().key));
  if (value.is_array()) {
    if (value.size() < 2 || value.size() > 3) {
      return util::fail(util::ErrorKind::invalid_argument, "invalid length " + std::to_string(value.size()) +
                                                               ", expected struct RpcRequest with 3 elements");
    }
    return request_from(value[0], value[1], value.size() == 3 ? std::move(value[2]) : json());
  }
  if (!value.is_object())
    return util::fail(util::ErrorKind::invalid_argument, util::json_mismatch(value, "struct RpcRequest"));
  for (auto key : {"id", "method"}) {
    if (!value.contains(key))
      return util::fail(util::ErrorKind::invalid_argument, "missing field `" + std::string(key) + "`");
  }
  // The parameters are moved out, not copied: they may be most of a request of many megabytes.
  auto params = value.find("params");
  return request_from(value["id"], value["method"], params == value.end() ? json() : std::move(*params));
}

bool token_matches(std::string_view given, std::string_view token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

const app::CommandTable::value_type* row_of_method(const app::CommandTable& table, std::string_view method) {
  for (const auto& entry : table) {
    if (entry.second.bridge && entry.second.bridge->name == method) return &entry;
  }
  return nullptr;
}

platform::Task<RpcResponse> dispatch(platform::Shell& shell, SharedTable commands, RpcRequest request) {
  const auto& id = request.id;
  if (request.method == "ping") co_return RpcResponse::ok(id, ordered_json{{"pong", true}});
  const auto* found = row_of_method(*commands, request.method);
  if (!found) co_return RpcResponse::failed(id, kMethodNotFound, "unknown method: " + request.method);
  const auto& [command, row] = *found;
  auto args = arguments(*row.bridge, request.params);
  if (!args) co_return RpcResponse::failed(id, kInvalidParams, std::move(args.error().sentence));
  if (request.method == "pick_folder") shell.runtime().log().write("WS bridge: pick_folder called");
  auto outcome = co_await run_command(shell, std::move(commands), row, std::string(command), std::move(*args));
  if (!outcome) co_return RpcResponse::failed(id, kMethodNotFound, "unknown method: " + request.method);
  co_return response_of(id, row.bridge->shape, std::move(*outcome));
}

platform::Task<util::Expected<local_files::BridgeState>> start(platform::Shell& shell, SharedTable commands,
                                                               Limits limits, std::vector<std::string> page_origins) {
  auto token = util::uuid_v4();
  auto executor = co_await asio::this_coro::executor;
  auto listener = std::make_shared<Listener>(tcp::acceptor(executor), std::move(commands), limits,
                                             std::move(page_origins), shell.runtime().log());
  beast::error_code error;
  tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  error = platform::sockets::listen(listener->acceptor, loopback, false);
  if (error) co_return util::fail(util::ErrorKind::unavailable, "cannot bind WS bridge: " + error.message());
  auto local = listener->acceptor.local_endpoint(error);
  if (error) co_return util::fail(util::ErrorKind::unavailable, "cannot get local addr: " + error.message());
  shell.runtime().log().write("WS bridge listening on 127.0.0.1:" + std::to_string(local.port()));
  shell.runtime().spawn(run_server(shell, listener, token));
  // The published state must not keep the listener alive: the listener holds the command table, whose
  // services hold the published state, and a strong reference here would keep all of them for good.
  auto stop = [weak = std::weak_ptr<Listener>(listener)] {
    auto listener = weak.lock();
    if (!listener) return;
    listener->stopping = true;
    asio::post(listener->acceptor.get_executor(), [listener] {
      beast::error_code ignored;
      listener->acceptor.cancel(ignored);
    });
  };
  co_return local_files::BridgeState{std::move(token), local.port(), std::move(stop)};
}

platform::Task<void> start_task(platform::Shell& shell, SharedTable commands,
                                std::shared_ptr<local_files::BridgeSlot> slot, Limits limits,
                                std::vector<std::string> page_origins) {
  auto started = co_await start(shell, std::move(commands), limits, std::move(page_origins));
  if (!started) {
    shell.runtime().log().write("WS bridge failed to start: " + started.error().sentence);
    co_return;
  }
  shell.runtime().log().write("WS bridge started on port " + std::to_string(started->port));
  slot->publish(std::move(*started));
}

}  // namespace app::ws_bridge
