/*
 * Tests the local sign-in in two layers: the pure functions against tables of addresses, replies
 * and header lines, and the whole auth_bootstrap task against a real socket. For the latter,
 * OneShotServer answers one connection on a loopback port, FakeMainWindow records what the window
 * was told to do, and the log file shows the steps taken. Each task is run to its end before the
 * window, the log or the server's request is looked at.
 */
#include "app/auth_bootstrap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "platform/main_window.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "util/log.h"

namespace app::local_sign_in {
namespace {

using namespace std::chrono_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

util::Url url(std::string_view text) { return util::parse_url(text).value(); }

TEST(LocalCallback, OnlyTheLocalAppsOwnCallbackWithAQuery) {
  struct Case {
    const char* page;
    const char* app;
    bool callback;
  };
  // The second row shows that the callback path may sit inside a longer path and that a bare "?"
  // counts as a query. The fifth has two local hosts that differ in name, and so in origin.
  const Case cases[] = {
      {"http://localhost:3000/callback/simple-auth?code=1", "http://localhost:3000/", true},
      {"http://localhost:3000/api/callback/simple-auth/x?", "http://localhost:3000", true},
      {"http://localhost:3000/callback/simple-auth", "http://localhost:3000/", false},         // no query
      {"http://localhost:4000/callback/simple-auth?code=1", "http://localhost:3000/", false},  // another origin
      {"http://127.0.0.1:3000/callback/simple-auth?code=1", "http://localhost:3000/", false},
      {"http://localhost:3000/callback/simple-auth?code=1", "https://dalmet.app/", false},  // the app is not local
      {"https://localhost/callback/simple-auth?code=1", "https://localhost/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_callback(url(c.page), url(c.app)), c.callback) << c.page;
}

TEST(LocalCallback, RequestCarriesTargetAndPortNeverTheFragment) {
  EXPECT_EQ(request_text(url("http://localhost/callback/simple-auth?x=1")),
            "GET /callback/simple-auth?x=1 HTTP/1.1\r\nHost: localhost:80\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(request_text(url("http://127.0.0.1:3000/cb?code=a%20b#frag")),
            "GET /cb?code=a%20b HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nConnection: close\r\n\r\n");
  // A query that is present but empty keeps its "?", so the target is "/cb?" and not "/cb".
  EXPECT_EQ(request_text(url("https://localhost/cb?")),
            "GET /cb? HTTP/1.1\r\nHost: localhost:80\r\nConnection: close\r\n\r\n");
}

TEST(LocalCallback, HeaderLinesEndAtTheFirstEmptyLine) {
  EXPECT_EQ(header_lines("HTTP/1.1 302 Found\r\nSet-Cookie: a=1\r\n\r\nSet-Cookie: b=2\r\n"),
            (std::vector<std::string>{"HTTP/1.1 302 Found", "Set-Cookie: a=1"}));
  // Only CR LF cuts lines, so a reply with bare LFs stays one line, blank line included.
  EXPECT_EQ(header_lines("HTTP/1.1 200 OK\nSet-Cookie: a=1\n\n"),
            std::vector<std::string>{"HTTP/1.1 200 OK\nSet-Cookie: a=1\n\n"});
  EXPECT_TRUE(header_lines("").empty());
  // The byte 0xff is not valid UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8. The last line
  // is kept although no CR LF ends it.
  EXPECT_EQ(header_lines("HTTP/1.1 200 OK\r\nX: \xff"),
            (std::vector<std::string>{"HTTP/1.1 200 OK", "X: \xef\xbf\xbd"}));
}

TEST(LocalCallback, CookiesFromSetCookieLinesOnly) {
  struct Case {
    const char* line;
    Pairs cookies;
  };
  // A line must begin with the prefix, so "X-Set-Cookie" gives nothing, and neither does a line
  // without '='. In the fourth row the name is trimmed, but the value keeps the spaces up to the
  // ';'.
  const Case cases[] = {
      {"Set-Cookie: session=abc", {{"session", "abc"}}},
      {"SET-COOKIE:session=abc", {{"session", "abc"}}},
      {"set-cookie: session=abc; Path=/; HttpOnly", {{"session", "abc"}}},
      {"Set-Cookie:   name  = value with space ; Path=/", {{"name", " value with space "}}},
      {"Set-Cookie: empty=", {{"empty", ""}}},
      {"Set-Cookie: novalue", {}},
      {"X-Set-Cookie: a=1", {}},
      {"Set-Cookie", {}},
      {"Set-Cookie: q='x", {{"q", "'x"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_cookies({"HTTP/1.1 200 OK", c.line}), c.cookies) << c.line;
  }
}

// One connection served on a thread: records the request and answers with `reply`, or never answers.
class OneShotServer {
 public:
  // The port is left at 0, so the system picks a free one and getsockname reads it back. The
  // socket is listening before the constructor returns, so a client may connect before the thread
  // has reached accept.
  explicit OneShotServer(std::string reply, bool answer = true) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, reply = std::move(reply), answer] {
      int client = ::accept(fd_, nullptr, nullptr);
      // accept fails when the destructor shuts the socket down before a client came; the thread
      // then just ends.
      if (client < 0) return;
      char chunk[1024];
      // A request may arrive in several pieces, so reading goes on until the blank line that ends
      // its headers, or until the client closes.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        auto n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request_.append(chunk, static_cast<std::size_t>(n));
      }
      // MSG_NOSIGNAL turns a send to a client that has already left into an error instead of a
      // signal that would end the test program. Closing the connection afterwards is what tells
      // fetch that the reply is complete.
      if (answer) {
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else {
        ::recv(client, chunk, sizeof chunk, 0);  // until the client gives up
      }
      ::close(client);
    });
  }
  // The shutdown comes before the join because it wakes a thread still waiting in accept, without
  // which the join would hang. The descriptor is closed after the join, once the thread can no
  // longer use it.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // Call once the exchange is over.
  const std::string& request() const { return request_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

class BootstrapTest : public ::testing::Test {
 protected:
  // Declared first, so the directory exists before the runtime opens its log there and is removed
  // after the runtime is gone.
  test_support::TempDir dir;
  platform::Runtime runtime{2, 1, util::Log(dir.path() / "log")};
  std::shared_ptr<test_support::FakeMainWindow> window = std::make_shared<test_support::FakeMainWindow>();

  // Reads the whole file again on each call. Lines add up over a test, so the last one belongs to
  // the latest task.
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream in(test_support::slurp(dir.path() / "log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(BootstrapTest, SetsTheReplysCookiesInThePageThenOpensTheApp) {
  std::string navigation;
  {
    // The second cookie is split at its '=' into the name "bad;name" and the value "1". It is
    // counted and its name logged, but the ';' then gets it refused.
    OneShotServer server(
        "HTTP/1.1 302 Found\r\nSet-Cookie: session=tok'en\\x; Path=/; HttpOnly\r\nset-cookie: bad;name=1\r\n"
        "Location: /\r\n\r\nbody");
    navigation = "http://127.0.0.1:" + std::to_string(server.port()) + "/callback/simple-auth?code=secret#frag";
    test_support::run_task(runtime, auth_bootstrap(runtime.log(), window, navigation, "http://127.0.0.1:3000/"));
    // The server stores the request before it answers, so it is complete by the time the task has
    // ended. The fragment is not sent.
    EXPECT_EQ(server.request(), "GET /callback/simple-auth?code=secret HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
  }
  // The value travels as an argument: a quote in it cannot end a string or add script.
  EXPECT_EQ(window->arguments(), (std::vector<Pairs>{Pairs{{"name", "session"}, {"value", "tok'en\\x"}}}));
  auto calls = window->calls();
  // One call for the accepted cookie and one for the navigation; the refused cookie makes none.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "navigate http://127.0.0.1:3000/");
  auto base = navigation.substr(0, navigation.find('?'));
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"auth bootstrap: fetching " + base, "auth bootstrap: got 2 cookies",
                                      "  cookie: session", "  cookie: bad;name", "set cookie via JS: session",
                                      "refused cookie: bad;name", "navigated to app after auth bootstrap"}));
  // The cookie's value must not reach the log, not even in part.
  EXPECT_EQ(test_support::slurp(dir.path() / "log").find("tok'en"), std::string::npos);
}

TEST_F(BootstrapTest, AReplyWithoutCookiesStillLeadsToTheApp) {
  // The server closes without sending a byte, which fetch takes as a complete reply without lines.
  OneShotServer server("");
  test_support::run_task(
      runtime, auth_bootstrap(runtime.log(), window, "http://localhost:" + std::to_string(server.port()) + "/cb?x",
                              "http://localhost:3000"));
  EXPECT_EQ(window->calls(), std::vector<std::string>{"navigate http://localhost:3000"});
  EXPECT_EQ(log_lines().at(1), "auth bootstrap: got 0 cookies");
}

TEST_F(BootstrapTest, FailuresEndWithOneLineAndTheWindowStays) {
  std::uint16_t closed_port;
  {
    // Taking a port and giving it up at the end of this block leaves a number nobody listens on,
    // so connecting to it is refused.
    OneShotServer gone("");
    closed_port = gone.port();
  }
  OneShotServer silent("", false);
  // 19 bytes of header and 2048 of body make 2067, above the 1024 allowed in its case below.
  OneShotServer huge("HTTP/1.1 200 OK\r\n\r\n" + std::string(2048, 'x'));
  struct Case {
    std::string address;
    std::string failure_starts;
    FetchLimits limits;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/cb?x", "auth bootstrap failed: connect: ", {}},
      {"http://127.0.0.1:" + std::to_string(silent.port()) + "/cb?x",
       "auth bootstrap failed: read: timed out",
       {200ms, 1024}},
      {"http://127.0.0.1:" + std::to_string(huge.port()) + "/cb?x",
       "auth bootstrap failed: read: the reply is larger than 1024 bytes",
       {5s, 1024}},
      {"mailto:someone", "auth bootstrap failed: no host", {}},
  };
  for (const auto& c : cases) {
    test_support::run_task(runtime,
                           auth_bootstrap(runtime.log(), window, c.address, "http://localhost:3000", c.limits));
    // Only the start is compared, since the system's own message follows "connect: ".
    EXPECT_TRUE(log_lines().back().starts_with(c.failure_starts)) << log_lines().back();
  }
  // Checked once for all the cases: none of them may set a cookie or navigate.
  EXPECT_TRUE(window->calls().empty());
}

}  // namespace
}  // namespace app::local_sign_in
