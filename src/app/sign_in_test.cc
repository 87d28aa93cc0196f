/*
 * Runs the sign-in command and the cookie hand-over with a headless shell, a fake main window and
 * the real loopback listener. The shell's open_url hook plays the system browser: it records the
 * address and starts a thread that gets the port and nonce from it and posts forms back while the
 * command is waiting. The tests then compare the listener's raw answers, the pending session, the
 * window's calls and the log. What a browser thread writes may be read only after its future has
 * been waited for.
 */
#include "app/sign_in.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <regex>

#include "app/dispatcher.h"
#include "app/ws_bridge.h"
#include "local_files/folder_store.h"
#include "platform/headless_shell.h"
#include "platform/main_window.h"
#include "platform/socket_owner.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/processes.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "util/log.h"
#include "util/url.h"

namespace app::sign_in {
namespace {

using namespace std::chrono_literals;
using auth_handoff::HandoffPayload;

// A loopback socket, closed with its owner.
class Socket {
 public:
  // If no socket can be made, the descriptor is -1; connect then returns false and listen returns
  // 0, so there is no separate error to check.
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another file.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  bool connect(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // Binds an ephemeral loopback port and listens on it; returns the port.
  std::uint16_t listen() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed port asks the system for any free one, and getsockname reads back which it chose.
    // 0 can stand for failure because a bound socket does not have that port.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return 0;
    }
    return ntohs(address.sin_port);
  }

 private:
  int fd_;
};

// Sends one raw request and reads the answer until the listener closes; "refused" when nothing listens.
std::string send_raw(std::uint16_t port, const std::string& request) {
  Socket socket;
  if (!socket.connect(port)) return "refused";
  for (std::size_t sent = 0; sent < request.size();) {
    // The system may take only part of the request, hence the loop. If the listener has already
    // closed, the error just ends the sending, so an answer that did arrive is still read;
    // MSG_NOSIGNAL keeps SIGPIPE from ending the test program.
    auto n = ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char chunk[4096];
  // 0 means the listener closed and a negative result an error such as a reset; both end the loop
  // and keep what has arrived, which may be nothing.
  for (ssize_t n; (n = ::recv(socket.fd(), chunk, sizeof chunk, 0)) > 0;)
    answer.append(chunk, static_cast<std::size_t>(n));
  return answer;
}

std::string post(std::uint16_t port, const std::string& body) {
  return send_raw(port,
                  "POST /handoff HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Without a line end, find gives npos and substr returns the whole text, so "refused" passes
// through unchanged.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The domain and the cookie list are form-encoded because JSON quotes, braces and commas cannot
// stand as they are in a form. The nonce uses letters, digits, "_" and "-", which need no
// encoding.
std::string session_form(const std::string& nonce, const std::string& domain = "app.example.com") {
  return "nonce=" + nonce + "&domain=" + util::form_encode(domain) + "&sameSite=strict&secure=true&cookies=" +
         util::form_encode(R"([{"name":"session","value":"s3cr3t"},{"name":"csrf","value":"c"}])");
}

// The listener's port and nonce, as the hand-off address carries them.
struct Handoff {
  std::uint16_t port = 0;
  std::string nonce;
};

// The pattern is tied to the end of the text, so port and nonce must come last, and the nonce must
// have exactly 32 characters. Anything else gives port 0 and an empty nonce.
Handoff handoff_of(const std::string& address) {
  std::smatch m;
  if (!std::regex_search(address, m, std::regex(R"(/desktop/handoff\?port=(\d+)&nonce=([A-Za-z0-9_-]{32})$)"))) {
    return {};
  }
  return {static_cast<std::uint16_t>(std::stoi(m[1])), m[2]};
}

class SignInTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order: the shell goes before the runtime it refers to, and
  // the folder, which holds the log, goes last.
  test_support::TempDir dir;
  platform::Runtime runtime{2, 1, util::Log(dir.path() / "log")};
  // Held wherever a callback adds to `opened` or `browsing`; the test bodies read them once the
  // command has ended.
  std::mutex opened_mutex;
  std::vector<std::string> opened;
  // When set, opening fails after the address has been recorded and before `browser` is started,
  // so a test can still look up the address.
  std::optional<util::Error> open_failure;
  // What the user's browser does with the hand-off page; runs on a thread of its own.
  std::function<void(const Handoff&)> browser;
  std::vector<std::future<void>> browsing;
  // What the user does with a message dialog; runs on the shell's main thread, and the dialog is closed.
  std::function<void(const platform::MessageDialog&)> user;
  platform::HeadlessShell shell{runtime, [this] {
                                  platform::HeadlessShell::Hooks hooks;
                                  hooks.open_url = [this](const std::string& url) -> util::Expected<void> {
                                    std::lock_guard lock(opened_mutex);
                                    opened.push_back(url);
                                    if (open_failure) return std::unexpected(*open_failure);
                                    // The browser gets a real thread at once. A deferred call
                                    // would run only when waited for, and by then the attempt
                                    // would be over.
                                    if (browser)
                                      browsing.push_back(std::async(std::launch::async, browser, handoff_of(url)));
                                    return {};
                                  };
                                  hooks.dialog = [this](const platform::MessageDialog& dialog) -> std::optional<bool> {
                                    if (user) user(dialog);
                                    return true;
                                  };
                                  return hooks;
                                }()};
  std::shared_ptr<test_support::FakeMainWindow> window = std::make_shared<test_support::FakeMainWindow>();
  Services services{shell, "https://app.example.com/", window};
  // Refers into `services`, so a limit changed here is the one the command reads.
  SignInSettings& settings = services.settings;

  void SetUp() override {
    ::unsetenv("DALMET_DESKTOP_BROWSER_SIGN_IN");
    // Port 0 lets the system pick a free one, so the tests do not depend on which ports the
    // machine has in use. The wait bounds a test whose browser sends nothing usable.
    settings.listener.ports = {0};
    settings.listener.wait = 5s;
  }
  void TearDown() override {
    // Waiting does not use a future up, so one that a test has already waited for returns at once.
    // This catches the others before the members they may use are destroyed.
    for (auto& b : browsing) b.wait();
    ::unsetenv("DALMET_DESKTOP_BROWSER_SIGN_IN");
  }

  util::Expected<auth_handoff::SignInResult> sign_in() {
    return test_support::run_task(runtime, cmd_sign_in(services));
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::istringstream in(test_support::slurp(dir.path() / "log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(SignInTest, TheBrowserHandsTheSessionOverAfterAWrongNonce) {
  std::vector<std::string> answers;
  browser = [&](const Handoff& handoff) {
    // The right length with the wrong value, so it is the comparison of the nonce that refuses
    // this form.
    answers.push_back(post(handoff.port, session_form(std::string(32, 'x'))));
    answers.push_back(post(handoff.port, session_form(handoff.nonce)));
  };
  auto result = sign_in();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->to_json().dump(), R"({"ok":true,"reason":null})");
  // The command may end before the browser's thread has read its last answer, so `answers` must
  // not be looked at earlier.
  browsing.at(0).wait();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(status_line(answers[0]), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(answers[1]), "HTTP/1.1 303 See Other");
  // The line breaks on both sides make this match the whole header: a longer address or an added
  // parameter would not pass.
  EXPECT_NE(answers[1].find("\r\nLocation: https://app.example.com/desktop/signed-in\r\n"), std::string::npos);

  // The fake window does not start the cookie hand-over, so the session is still in the slot for
  // the test to take.
  auto payload = services.pending->take();
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->domain, "app.example.com");
  ASSERT_EQ(payload->cookies.size(), 2u);
  EXPECT_EQ(payload->cookies[0].value, "s3cr3t");
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"present", "navigate https://app.example.com/"}));
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{"cmd_sign_in invoked", "handoff succeeded: 2 cookies for domain app.example.com",
                                      "navigating to https://app.example.com/"}));
  // The log may name the domain and count the cookies, but must not hold a cookie's value.
  EXPECT_EQ(test_support::slurp(dir.path() / "log").find("s3cr3t"), std::string::npos);
  // The attempt is over: its listener is gone, so the nonce cannot be used again.
  auto handoff = handoff_of(opened.at(0));
  EXPECT_EQ(post(handoff.port, session_form(handoff.nonce)), "refused");
}

// A declared length over the body limit is answered 400 with an empty body, whether the body follows or
// not, and the hand-off still succeeds afterwards; a wrong path is still 404 whatever length it declares.
TEST_F(SignInTest, ADeclaredLengthOverTheLimitIsAnsweredNotReset) {
  std::vector<std::string> answers;
  browser = [&](const Handoff& handoff) {
    auto head = [](const std::string& line, std::size_t length) {
      return line + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // The length is 256 * 1024 + 1 and no body follows, so a listener that waited for the declared
    // bytes would not answer in time.
    answers.push_back(send_raw(handoff.port, head("POST /handoff", 262'145)));
    // This time the body does follow. Closing a connection with unread bytes can make the system
    // send a reset, which may destroy the answer before it is read.
    answers.push_back(send_raw(handoff.port, head("POST /handoff", 262'145) + std::string(262'145, 'x')));
    // Declares 2^40 bytes and sends 7. Cut down to 32 bits, that length would be 0 and look
    // acceptable, so this row needs the full number to be compared.
    answers.push_back(send_raw(handoff.port, head("POST /handoff?x=1", 1ull << 40) + "nonce=x"));
    answers.push_back(send_raw(handoff.port, head("GET /other", 1ull << 40)));
    answers.push_back(post(handoff.port, session_form(handoff.nonce)));
  };
  ASSERT_TRUE(sign_in());
  browsing.at(0).wait();
  ASSERT_EQ(answers.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(status_line(answers[i]), "HTTP/1.1 400 Bad Request") << i;
    // The answer stops right after the blank line that ends the headers, so the body is as empty
    // as the Content-Length of 0 says.
    EXPECT_TRUE(answers[i].ends_with("\r\n\r\n")) << answers[i];
    EXPECT_NE(answers[i].find("\r\nContent-Length: 0\r\n"), std::string::npos) << answers[i];
  }
  EXPECT_EQ(status_line(answers[3]), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_line(answers[4]), "HTTP/1.1 303 See Other");
}

// Another user of the machine reads the hand-off address off the browser opener's command line and posts
// its own session first; the listener takes it for the browser's unless it asks whose program connected.
TEST_F(SignInTest, AnotherUsersPostIsRefusedAndTheBrowsersSessionGetsIn) {
  if (!test_support::can_run_as_nobody()) GTEST_SKIP() << "another user's program needs root and setpriv";
  // Prints the first line of the answer, or "closed" if the connection ends without one. A reset
  // raises OSError in Python and counts as an end like any other.
  constexpr const char* kPoster = R"py(
import socket, sys
port, body = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(("POST /handoff HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body)).encode())
answer = b""
try:
    while True:
        chunk = s.recv(4096)
        if not chunk: break
        answer += chunk
except OSError:
    pass
print(answer.split(b"\r\n")[0].decode() or "closed")
)py";
  std::string theirs, ours;
  browser = [&](const Handoff& handoff) {
    // This form carries the right nonce and the right domain, so the user that owns the connecting
    // program is the difference that matters.
    std::string form = "nonce=" + handoff.nonce + "&domain=app.example.com&sameSite=strict&cookies=" +
                       util::form_encode(R"([{"name":"session","value":"attacker"}])");
    // The call returns once the other program has finished, so its post comes before ours and the
    // attempt has to survive it.
    theirs = test_support::run_capture(
        test_support::as_nobody({test_support::kPython, "-c", kPoster, std::to_string(handoff.port), form}));
    ours = status_line(post(handoff.port, session_form(handoff.nonce)));
  };
  auto result = sign_in();
  browsing.at(0).wait();
  EXPECT_EQ(theirs, "closed\n");
  EXPECT_EQ(ours, "HTTP/1.1 303 See Other");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  auto payload = services.pending->take();
  ASSERT_TRUE(payload);
  ASSERT_FALSE(payload->cookies.empty());
  // Both forms name their cookie "session"; the value tells whose form was taken.
  EXPECT_EQ(payload->cookies[0].value, "s3cr3t");
}

// The web view's processes and any other program started while the program listens must not hold its
// listeners: such a program could answer in its place once the program closes them, or keep them.
TEST_F(SignInTest, AProgramStartedMeanwhileHoldsNoneOfTheListenersOrFiles) {
  // The command table is empty because the bridge only has to listen here; no command is called
  // through it.
  auto bridge = test_support::run_task(runtime, ws_bridge::start(shell, std::make_shared<const app::CommandTable>()));
  ASSERT_TRUE(bridge);
  auto store = local_files::folder_store::FolderStore::open(dir.path() / "data");
  ASSERT_TRUE(store);
  runtime.log().write("a line, so that the log is open");

  std::vector<std::uint64_t> listeners;
  std::set<std::uint64_t> held;
  std::vector<std::string> names;
  browser = [&](const Handoff& handoff) {
    // Descriptor numbers mean nothing across processes, so sockets are compared by inode: first
    // the inodes listening on the two ports, then those the child holds.
    auto rows = platform::socket_owner::read_tables();
    for (std::uint16_t port : {bridge->port, handoff.port}) {
      auto found = platform::socket_owner::listeners_for(rows, {boost::asio::ip::address_v4::loopback(), port});
      listeners.insert(listeners.end(), found.begin(), found.end());
    }
    // Started while both listeners and the files are open, which is when a child could inherit
    // them.
    test_support::PlainChild child;
    held = platform::socket_owner::socket_inodes(child.pid());
    names = child.descriptors();
    // Ends the attempt with a session; without it the command would go on until its wait runs out.
    post(handoff.port, session_form(handoff.nonce));
  };
  ASSERT_TRUE(sign_in());
  browsing.at(0).wait();
  bridge->stop();
  // One for the bridge and one for the hand-off. With an empty list the loop below would pass
  // without having checked anything.
  ASSERT_EQ(listeners.size(), 2u);
  for (auto inode : listeners) EXPECT_FALSE(held.contains(inode)) << inode;
  // The log and the folder store both live under the temporary folder, so a name that begins with
  // it would be one of the program's own files.
  for (const auto& name : names) EXPECT_FALSE(name.starts_with(dir.str())) << name;
}

TEST_F(SignInTest, NoSessionInTimeEndsWithTheSentenceAndClosesTheListener) {
  // Short, because this test sits the whole wait out, yet long enough for the browser's one form
  // to reach a listener that is still open.
  settings.listener.wait = 150ms;
  browser = [&](const Handoff& handoff) {
    // A session for another site is refused like any bad form; the attempt goes on waiting.
    EXPECT_EQ(status_line(post(handoff.port, session_form(handoff.nonce, "evil.example.org"))),
              "HTTP/1.1 400 Bad Request");
  };
  auto result = sign_in();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->to_json().dump(), R"({"ok":false,"reason":"Dalmet did not receive a session from the browser."})");
  EXPECT_EQ(log_lines().back(), "handoff returned no payload");
  EXPECT_FALSE(services.pending->take());
  // Without a session the window is neither brought forward nor sent anywhere.
  EXPECT_TRUE(window->calls().empty());
  browsing.at(0).wait();
  // The body does not matter here: "refused" comes from the failed connect, before anything is
  // sent.
  EXPECT_EQ(post(handoff_of(opened.at(0)).port, "x"), "refused");
}

TEST_F(SignInTest, NoFreePortEndsAtOnceWithoutABrowserTab) {
  // Keeps listening until the test ends, so the one port the attempt is allowed stays taken.
  Socket taken;
  std::uint16_t port = taken.listen();
  ASSERT_NE(port, 0);
  settings.listener.ports = {port};
  settings.listener.wait = 60s;  // never reached
  auto result = sign_in();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->reason, std::string(auth_handoff::kNoSession));
  // The port is taken before the browser is opened, so without one there is no address to show.
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(log_lines().back(), "handoff returned no payload");
}

// Without a browser the user is told so in the window, with the address to open by hand; that address
// reaches the attempt, which goes on waiting for it. The log says why without the nonce.
TEST_F(SignInTest, WithoutABrowserTheAddressIsOpenedByHand) {
  open_failure = util::Error(util::ErrorKind::unavailable, "no program for opening web addresses is installed");
  std::string told;
  std::string answer;
  user = [&](const platform::MessageDialog& dialog) {
    told = dialog.message;
    // The address is the last line of the message, so everything after the last newline is what a
    // user would copy.
    auto handoff = handoff_of(dialog.message.substr(dialog.message.rfind('\n') + 1));
    std::lock_guard lock(opened_mutex);
    // The callback returns while this thread runs, so `handoff` is copied into it. `answer`
    // belongs to the test, which waits for the thread before reading it.
    browsing.push_back(std::async(std::launch::async,
                                  [&answer, handoff] { answer = post(handoff.port, session_form(handoff.nonce)); }));
  };
  auto result = sign_in();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->to_json().dump(), R"({"ok":true,"reason":null})");
  browsing.at(0).wait();
  EXPECT_EQ(status_line(answer), "HTTP/1.1 303 See Other");
  // The message must hold the full address, port and nonce included, as it is the user's only way
  // on from here.
  EXPECT_EQ(told, "It could not be handed to another program: no program for opening web addresses is installed."
                  "\n\nTo go on, open it in your browser by hand:\n" +
                      opened.at(0));
  // The logged address stops before the "?", which leaves out both the port and the nonce.
  EXPECT_EQ(log_lines().at(1),
            "could not open https://app.example.com/desktop/handoff outside the app: no program for opening web "
            "addresses is installed");
  EXPECT_EQ(test_support::slurp(dir.path() / "log").find(handoff_of(opened.at(0)).nonce), std::string::npos);
}

TEST_F(SignInTest, WithoutAMainWindowTheCallFails) {
  Services bare{shell, "https://app.example.com/", nullptr};
  auto result = test_support::run_task(runtime, cmd_sign_in(bare));
  // The call itself fails, unlike an attempt without a session, which returns a result with ok
  // false.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().sentence, "no main window");
  EXPECT_EQ(log_lines(), std::vector<std::string>{"cmd_sign_in invoked"});
}

TEST(SignInShortcut, ALocalAppIsOpenedDirectlyUnlessTheBrowserIsAskedFor) {
  struct Case {
    const char* app;
    const char* variable;  // none: absent
    bool direct;
  };
  // What counts is that the variable exists: set to an empty text it still asks for the browser.
  // An https address on localhost also goes through the browser, as does one with its scheme in
  // capitals.
  const Case cases[] = {
      {"http://localhost:3000/", nullptr, true},      {"http://127.0.0.1:8080/app", nullptr, true},
      {"http://localhostile.example", nullptr, true}, {"http://localhost:3000/", "", false},
      {"http://localhost:3000/", "1", false},         {"HTTP://localhost:3000/", nullptr, false},
      {"https://localhost:3000/", nullptr, false},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    platform::Runtime runtime{2, 1, util::Log(dir.path() / "log")};
    std::vector<std::string> opened;
    platform::HeadlessShell shell{runtime, [&] {
                                    platform::HeadlessShell::Hooks hooks;
                                    hooks.open_url = [&](const std::string& url) -> util::Expected<void> {
                                      opened.push_back(url);
                                      return {};
                                    };
                                    return hooks;
                                  }()};
    auto window = std::make_shared<test_support::FakeMainWindow>();
    Services services{shell, c.app, window};
    services.settings.listener.ports = {0};
    // Nobody posts a session in this test, so the rows that go through the browser end after 10 ms
    // with ok false. That is why `ok` can be compared with `direct`.
    services.settings.listener.wait = 10ms;
    if (c.variable) ::setenv("DALMET_DESKTOP_BROWSER_SIGN_IN", c.variable, 1);
    else
      ::unsetenv("DALMET_DESKTOP_BROWSER_SIGN_IN");

    auto result = test_support::run_task(runtime, cmd_sign_in(services));
    ASSERT_TRUE(result) << c.app;
    EXPECT_EQ(result->ok, c.direct) << c.app;
    EXPECT_EQ(opened.size(), c.direct ? 0u : 1u) << c.app;
    if (c.direct) {
      // Navigation alone: the direct way does not call present, which the way through the browser
      // does before it navigates.
      EXPECT_EQ(window->calls(), std::vector<std::string>{"navigate " + std::string(c.app)});
      EXPECT_NE(
          test_support::slurp(dir.path() / "log").find("local dev mode — navigating directly to " + std::string(c.app)),
          std::string::npos);
    }
  }
  ::unsetenv("DALMET_DESKTOP_BROWSER_SIGN_IN");
}

class CookieHandOverTest : public SignInTest {
 protected:
  // No domain, not secure and one name twice, so that what the hand-over fills in or keeps can be
  // told from what the payload said.
  HandoffPayload payload{"", "strict", {{"session", "s3cr3t", true}, {"session", "again", false}}, false};

  // The task gets its own copies of the services and the payload, so a test can change or reuse
  // `payload` between hand-overs.
  void hand_over(std::string app) {
    test_support::run_task(runtime, apply_pending_cookies(services, payload, std::move(app)));
  }
};

TEST_F(CookieHandOverTest, TheWindowMovesOnOnlyAfterTheStoreHoldsEveryCookie) {
  hand_over("https://app.example.com/");
  // Both cookies go to the store in one call, and the order of the two entries shows that
  // navigation comes second.
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"cookies 2", "navigate https://app.example.com/"}));
  auto cookies = window->cookies();
  ASSERT_EQ(cookies.size(), 2u);
  const auto& first = cookies[0];
  EXPECT_EQ(first.name, "session");
  EXPECT_EQ(first.value, "s3cr3t");
  EXPECT_EQ(first.domain, "app.example.com");  // no domain: the app's host alone
  EXPECT_EQ(first.path, "/");
  EXPECT_TRUE(first.secure);  // an https app's cookies travel over https only
  EXPECT_TRUE(first.http_only);
  EXPECT_EQ(first.same_site, platform::WebCookie::SameSite::strict);
  EXPECT_EQ(cookies[1].value, "again");  // same name twice: both, in order
  EXPECT_FALSE(cookies[1].http_only);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"setting 2 cookies via native API", "native cookie set succeeded",
                                                   "navigating to app with cookies"}));
}

TEST_F(CookieHandOverTest, CookieFieldsFollowThePayload) {
  struct Case {
    std::string domain, same_site;
    bool secure;
    std::string app;
    std::string want_domain;
    platform::WebCookie::SameSite want_same_site;
    bool want_secure;
  };
  using platform::WebCookie;
  // The first row is secure because the app is https, though the payload says false; in the second
  // neither asks for it. In the third the empty domain becomes the app's host without its port
  // 3000, and the payload's own secure holds for an http app.
  const Case cases[] = {
      {".example.com", "lax", false, "https://app.example.com", ".example.com", WebCookie::SameSite::lax, true},
      {"127.0.0.1", "strict", false, "http://127.0.0.1:3000", "127.0.0.1", WebCookie::SameSite::strict, false},
      {"", "lax", true, "http://127.0.0.1:3000", "127.0.0.1", WebCookie::SameSite::lax, true},
  };
  for (const auto& c : cases) {
    payload.domain = c.domain;
    payload.same_site = c.same_site;
    payload.secure = c.secure;
    hand_over(c.app);
    auto cookies = window->cookies();
    ASSERT_FALSE(cookies.empty());
    EXPECT_EQ(cookies[0].domain, c.want_domain) << c.app;
    EXPECT_EQ(cookies[0].same_site, c.want_same_site) << c.app;
    EXPECT_EQ(cookies[0].secure, c.want_secure) << c.app;
  }
}

TEST_F(CookieHandOverTest, AStoreThatFailsOrNeverAnswersStillLeadsToTheApp) {
  window->set_store_answer(util::fail(util::ErrorKind::io, "cookie session: refused"));
  hand_over("https://app.example.com/");
  // No answer at all this time, which leaves the time limit to end the wait.
  window->set_store_answer(std::nullopt);
  // Shortened from the default 10 seconds, as the second hand-over waits for all of it.
  settings.cookie_store = 50ms;
  hand_over("https://app.example.com/");
  // Three lines for each hand-over. Only the middle one depends on the store; the last is the
  // same, since the window moves on either way.
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                "setting 2 cookies via native API", "native cookie set failed: cookie session: refused",
                "navigating to app with cookies", "setting 2 cookies via native API",
                "native cookie set failed: the cookie store did not answer", "navigating to app with cookies"}));
  EXPECT_EQ(window->calls().back(), "navigate https://app.example.com/");
}

TEST_F(CookieHandOverTest, WithoutAMainWindowNothingHappens) {
  Services bare{shell, "https://app.example.com/", nullptr};
  test_support::run_task(runtime, apply_pending_cookies(bare, payload, "https://app.example.com/"));
  // The window is checked before the first log line, so an empty log shows that the hand-over
  // stopped at once.
  EXPECT_TRUE(log_lines().empty());
}

}  // namespace
}  // namespace app::sign_in
