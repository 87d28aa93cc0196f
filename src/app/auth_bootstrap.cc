/*
 * Signs the window in to a locally served app: it makes one HTTP GET over a raw socket, reads the
 * cookies out of the reply's headers and has the page shown set them before the window moves on to
 * the app. auth_bootstrap drives this: raw_http_get checks the address and runs fetch on a strand,
 * fetch hands the reply to header_lines, and extract_cookies turns those lines into pairs. A
 * failed fetch ends the task with a log line and leaves the window where it was, while a refused
 * cookie is skipped and the others still go in.
 */
#include "app/auth_bootstrap.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "app/auth_handoff.h"
#include "platform/main_window.h"
#include "platform/sockets.h"
#include "util/log.h"
#include "util/text.h"

namespace app::local_sign_in {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Lines = util::Expected<std::vector<std::string>>;

// Errors come back as the first element of a tuple instead of being thrown, which lets fetch name
// the step that failed.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kSettle = std::chrono::milliseconds(100);
// The page sets each cookie itself; the name and value arrive as arguments, never as script text.
constexpr std::string_view kSetCookie = "document.cookie = name + '=' + value + '; path=/';";

// The comparison is exact: "[::1]" and other 127.x.x.x addresses do not count as local.
bool loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

std::uint16_t port_of(const util::Url& address) { return address.port.value_or(80); }

// The time limit works by aborting the operation in progress, whose error code then says only that
// it was aborted. The flag is therefore looked at first, and the failure is reported as cancelled
// instead of io.
util::Error failure(std::string_view step, const boost::system::error_code& error, bool timed_out) {
  if (timed_out) return {util::ErrorKind::cancelled, std::string(step) + ": timed out"};
  return {util::ErrorKind::io, std::string(step) + ": " + error.message()};
}

// Runs on a strand of its own, so that the time limit's handler and the socket's operations never meet.
platform::Task<Lines> fetch(util::Url address, FetchLimits limits) {
  // This is the strand made in raw_http_get; the resolver, socket and timer all take it, so
  // timed_out needs no lock.
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  tcp::socket socket(executor);
  bool timed_out = false;
  asio::steady_timer limit(executor, limits.time);
  limit.async_wait([&](const boost::system::error_code& error) {
    // A cancelled wait also calls this handler, possibly after the coroutine has ended, so it must
    // return before touching the captured locals.
    if (error) return;
    // Set before the two calls below, so that the operation they abort finds the flag when it
    // resumes. The cancel ends a name lookup; the close ends a connect, write or read.
    timed_out = true;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });

  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(address.host, std::to_string(port_of(address)), kAsTuple);
  if (resolve_error) co_return std::unexpected(failure("connect", resolve_error, timed_out));
  auto connect_error = co_await platform::sockets::connect(socket, endpoints);
  if (connect_error) co_return std::unexpected(failure("connect", connect_error, timed_out));

  std::string request = request_text(address);
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request), kAsTuple);
  if (write_error) co_return std::unexpected(failure("write", write_error, timed_out));
  if (written == 0) co_return util::fail(util::ErrorKind::io, "write: nothing was written");

  std::string reply;
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    auto [read_error, got] = co_await socket.async_read_some(asio::buffer(chunk), kAsTuple);
    // Appended before the error is examined, so bytes that come with an error still count. A reply
    // of exactly reply_bytes passes, and a larger one is refused at most one 16 KiB chunk past the
    // limit.
    reply.append(chunk.data(), got);
    if (reply.size() > limits.reply_bytes) {
      co_return util::fail(util::ErrorKind::too_large,
                           "read: the reply is larger than " + std::to_string(limits.reply_bytes) + " bytes");
    }
    // The request asks for "Connection: close", so the end of the stream marks the end of the
    // reply and Content-Length is not read. A server that keeps the connection open runs into the
    // time limit.
    if (read_error == asio::error::eof) break;
    if (read_error) co_return std::unexpected(failure("read", read_error, timed_out));
  }
  limit.cancel();
  co_return header_lines(reply);
}

}  // namespace

bool is_local_callback(const util::Url& page, const util::Url& app) {
  if (!loopback_host(page.host) || !loopback_host(app.host)) return false;
  if (page.path.find("/callback/simple-auth") == std::string::npos || !page.query) return false;
  auto page_origin = util::origin_of(page);
  auto app_origin = util::origin_of(app);
  return page_origin && app_origin && *page_origin == *app_origin;
}

std::vector<std::string> header_lines(std::string_view reply) {
  std::string text = util::to_valid_utf8(reply);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find("\r\n", start);
    std::string_view line =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // For "A\r\n\r\nB" the second search finds a CR LF at once, so the line is empty and only "A"
    // is returned. An empty reply stops here too, with no lines.
    if (line.empty()) break;
    lines.emplace_back(line);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return lines;
}

std::vector<std::pair<std::string, std::string>> extract_cookies(const std::vector<std::string>& lines) {
  constexpr std::string_view kPrefix = "set-cookie:";
  std::vector<std::pair<std::string, std::string>> cookies;
  for (const auto& line : lines) {
    if (line.size() < kPrefix.size()) continue;
    bool is_cookie_line = true;
    for (std::size_t i = 0; i < kPrefix.size(); ++i) {
      if (util::ascii_lower(line[i]) != kPrefix[i]) is_cookie_line = false;
    }
    if (!is_cookie_line) continue;
    std::string_view rest = util::trim_white_space(std::string_view(line).substr(kPrefix.size()));
    // The first '=' divides the pair, so "a=b=c; Path=/" gives the name "a" and the value "b=c".
    // White space around the name is dropped, but white space next to the '=' or ';' stays in the
    // value.
    auto equals = rest.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view name = util::trim_white_space(rest.substr(0, equals));
    std::string_view value = rest.substr(equals + 1);
    value = value.substr(0, value.find(';'));
    cookies.emplace_back(name, value);
  }
  return cookies;
}

std::string request_text(const util::Url& address) {
  std::string target = address.path;
  if (address.query) target += "?" + *address.query;
  std::string port = std::to_string(port_of(address));
  return "GET " + target + " HTTP/1.1\r\nHost: " + address.host + ":" + port + "\r\nConnection: close\r\n\r\n";
}

platform::Task<Lines> raw_http_get(std::string address, FetchLimits limits) {
  auto url = util::parse_url(address);
  if (!url) co_return std::unexpected(url.error());
  // Some addresses parse without having a host, such as a mailto one; they are turned away before
  // a socket is opened.
  if (url->host.empty()) co_return util::fail(util::ErrorKind::invalid_argument, "no host");
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, fetch(std::move(*url), limits), asio::use_awaitable);
}

platform::Task<void> auth_bootstrap(util::Log log, std::shared_ptr<platform::MainWindow> window, std::string navigation,
                                    std::string app_url, FetchLimits limits) {
  log.write("auth bootstrap: fetching " + std::string(util::without_query(navigation)));
  auto lines = co_await raw_http_get(navigation, limits);
  if (!lines) {
    log.write("auth bootstrap failed: " + lines.error().sentence);
    co_return;
  }
  auto cookies = extract_cookies(*lines);
  log.write("auth bootstrap: got " + std::to_string(cookies.size()) + " cookies");
  // Names are logged but values are not, just as the query is cut from the address logged above.
  for (const auto& [name, value] : cookies) log.write("  cookie: " + name);
  if (!window) co_return;
  for (auto& [name, value] : cookies) {
    // A name or value that a cookie cannot hold would change what the assignment sets.
    if (!auth_handoff::cookie_name_allowed(name) || !auth_handoff::cookie_value_allowed(value)) {
      log.write("refused cookie: " + name);
      continue;
    }
    // The name is copied because the log line below still needs it; the value is not used again
    // and is moved.
    window->call_function(std::string(kSetCookie), {{"name", name}, {"value", std::move(value)}});
    log.write("set cookie via JS: " + name);
  }
  // Nothing waits for the scripts to finish, so this pause is the time the page gets to set its
  // cookies before navigate replaces it. The window moves on even if the reply held no cookies.
  co_await platform::Runtime::sleep(kSettle);
  window->navigate(app_url);
  log.write("navigated to app after auth bootstrap");
}

}  // namespace app::local_sign_in
