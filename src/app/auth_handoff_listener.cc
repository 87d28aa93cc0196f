#include "app/auth_handoff_listener.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/navigation.h"
#include "platform/socket_owner.h"
#include "platform/sockets.h"
#include "util/url.h"

namespace app::auth_handoff {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(20);

constexpr std::string_view kConfirmationPage =
    "<!doctype html>\n"
    "<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
    "<title>Signed in to Dalmet</title>\n"
    "<style>\n"
    ":root { color-scheme: light dark; }\n"
    "body { margin: 0; min-height: 100vh; display: grid; place-items: center;\n"
    "  font: 15px/1.5 -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif; text-align: center; }\n"
    "p { opacity: 0.75; }\n"
    "</style></head>\n"
    "<body><main><h1>Signed in</h1><p>You can close this tab and return to Dalmet.</p></main></body></html>";

bool header_safe(std::string_view text) {
  return std::ranges::none_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

struct Attempt {
  Attempt(AttemptFacts facts, platform::OneShot<HandoffPayload>::Sender sender,
          std::chrono::steady_clock::duration limit)
      : facts(std::move(facts)), slot(std::move(sender)), connection_limit(limit) {}

  AttemptFacts facts;
  HandoffSlot slot;
  std::chrono::steady_clock::duration connection_limit;
};

// One request per connection: the hand-off is one post, and the connection closes after its answer.
platform::Task<void> serve(tcp::socket socket, std::shared_ptr<Attempt> attempt) {
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(attempt->connection_limit);
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  auto [header_error, header_bytes] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
  // A declared length over the limit is refused by the header alone, and answered like a body that is
  // too long; any other broken HTTP, or a peer that went away, has nothing to answer.
  bool too_long = header_error == http::error::body_limit;
  if (header_error && !too_long) co_return;

  const auto& head = parser.get();
  HandoffRequest request{std::string(head.method_string()), std::string(head.target()), std::nullopt};
  bool wanted = request.method == "POST" && util::without_query(request.target) == "/handoff";
  if (wanted && !too_long) {
    auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, kAsTuple);
    if (!body_error) request.body = std::move(parser.get().body());
  }
  HandoffAnswer answer = handle_request(request, attempt->facts, attempt->slot);

  http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
  if (!answer.location.empty()) response.set(http::field::location, answer.location);
  if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
  response.body() = std::move(answer.body);
  response.keep_alive(false);
  response.prepare_payload();
  co_await http::async_write(stream, response, kAsTuple);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  if (too_long) {
    // Closing with the refused body still unread would reset the connection, and the peer could lose the
    // answer before reading it: take in what it goes on sending, up to a bound, until it closes.
    std::array<char, 16 * 1024> sink;
    for (std::size_t drained = 0; drained < kDrainLimit;) {
      auto [error, n] = co_await stream.async_read_some(asio::buffer(sink), kAsTuple);
      if (error) break;
      drained += n;
    }
  }
}

platform::Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<Attempt> attempt) {
  for (;;) {
    auto [error, socket] = co_await platform::sockets::accept(*acceptor, asio::make_strand(acceptor->get_executor()));
    if (error == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (error) {
      // Out of descriptors, say: try again without spinning.
      asio::steady_timer pause(acceptor->get_executor(), kAcceptRetryPause);
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    // The hand-off address, nonce and all, is on the browser opener's command line, which every user of
    // the machine can read: only a program of our own user may post to it. The connection closes unread.
    if (!platform::socket_owner::peer_is_own_user(socket)) continue;
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), attempt), asio::detached);
    if (!attempt->slot.is_open()) co_return;
  }
}

// The first port of the list that binds on 127.0.0.1, listening.
std::shared_ptr<tcp::acceptor> bind_first_free(asio::strand<asio::any_io_executor> strand,
                                               const std::vector<std::uint16_t>& ports) {
  for (auto port : ports) {
    auto acceptor = std::make_shared<tcp::acceptor>(strand);
    if (!platform::sockets::listen(*acceptor, {asio::ip::address_v4::loopback(), port}, true)) return acceptor;
  }
  return nullptr;
}

}  // namespace

bool HandoffSlot::hand_over(HandoffPayload payload) {
  util::Lock lock(mutex_);
  if (!sender_) return false;
  auto sender = std::move(*sender_);
  sender_.reset();
  sender.send(std::move(payload));
  return true;
}

void HandoffSlot::close() {
  util::Lock lock(mutex_);
  sender_.reset();
}

bool HandoffSlot::is_open() {
  util::Lock lock(mutex_);
  return sender_.has_value();
}

HandoffAnswer done_response(std::string location) {
  HandoffAnswer answer{303, std::move(location), "text/html; charset=utf-8", std::string(kConfirmationPage)};
  // A header cannot carry a control character: the page alone still tells the user to go back.
  if (!header_safe(answer.location)) {
    answer.status = 200;
    answer.location.clear();
  }
  return answer;
}

HandoffAnswer handle_request(const HandoffRequest& request, const AttemptFacts& facts, HandoffSlot& slot) {
  if (request.method != "POST" || util::without_query(request.target) != "/handoff") return {404, {}, {}, {}};
  HandoffAnswer refused{400, {}, {}, {}};
  if (!request.body || request.body->size() > kBodyLimit) return refused;
  auto payload = parse_payload(*request.body, facts.nonce, facts.app_host);
  if (!payload || !slot.hand_over(std::move(*payload))) return refused;
  return done_response(facts.signed_in);
}

namespace {

void close_listener_now(tcp::acceptor& acceptor) {
  beast::error_code ignored;
  acceptor.close(ignored);
}

// Runs on the listener's strand, where its acceptor may be touched.
platform::Task<void> close_listener(std::shared_ptr<tcp::acceptor> acceptor) {
  close_listener_now(*acceptor);
  co_return;
}

// Opens the hand-off page in the browser and waits for the session it posts back.
platform::Task<AttemptOutcome> hand_off(platform::Shell& shell, const std::string& app_url, std::uint16_t port,
                                        const std::string& nonce, platform::OneShot<HandoffPayload>::Receiver receiver,
                                        std::chrono::steady_clock::duration wait) {
  auto address = handoff_address(app_url, port, nonce);
  if (!address) co_return std::unexpected(address.error());
  // Without a browser the user can still sign in: the address, opened by hand, reaches this attempt,
  // which goes on waiting for it.
  if (auto opened = shell.open_url(*address); !opened) navigation::not_opened(shell, *address, opened.error().sentence);
  auto outcome = co_await receiver.recv(wait);
  if (auto* payload = std::get_if<HandoffPayload>(&outcome)) co_return std::move(*payload);
  co_return std::nullopt;
}

}  // namespace

platform::Task<AttemptOutcome> run_browser_sign_in(platform::Shell& shell, std::string app_url, ListenerLimits limits) {
  std::string nonce = generate_nonce();
  auto strand = asio::make_strand(shell.runtime().executor());
  auto acceptor = bind_first_free(strand, limits.ports);
  if (!acceptor) co_return std::nullopt;
  std::uint16_t port = acceptor->local_endpoint().port();

  auto [sender, receiver] = platform::OneShot<HandoffPayload>::make();
  auto app = util::parse_url(app_url);
  auto attempt =
      std::make_shared<Attempt>(AttemptFacts{nonce, signed_in_address(app_url), app ? app->host : std::string()},
                                std::move(sender), limits.connection);
  asio::co_spawn(strand, accept_loop(acceptor, attempt), asio::detached);
  // However the attempt ends, even with this task abandoned, its listener closes and its nonce is good
  // for nothing more.
  struct EndAttempt {
    std::shared_ptr<tcp::acceptor> acceptor;
    std::shared_ptr<Attempt> attempt;
    asio::strand<asio::any_io_executor> strand;
    ~EndAttempt() {
      attempt->slot.close();
      asio::post(strand, [acceptor = acceptor] { close_listener_now(*acceptor); });
    }
  } end_attempt{acceptor, attempt, strand};

  AttemptOutcome outcome = co_await hand_off(shell, app_url, port, nonce, std::move(receiver), limits.wait);
  // Closed before the caller hears the outcome, so that a browser posting afterwards finds nothing
  // listening rather than a socket about to close.
  attempt->slot.close();
  co_await asio::co_spawn(strand, close_listener(acceptor), asio::use_awaitable);
  co_return outcome;
}

}  // namespace app::auth_handoff
