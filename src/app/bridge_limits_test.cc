// What a client without the token can make the bridge spend, tried over plain sockets the way a hostile
// local program would: oversized openings, stalled or dripping handshakes, garbage, too many connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "app/dispatcher.h"
#include "app/ws_bridge.h"
#include "platform/fd.h"
#include "tests/support/commands_fixture.h"
#include "tests/support/raw_ws_client.h"
#include "tests/support/run_task.h"

namespace app::ws_bridge {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer keeps freed memory in quarantine, so a few buffers that come and go count here.
constexpr long kPeakGrowthLimitKib = 16 * 1024;
#else
constexpr long kPeakGrowthLimitKib = 4 * 1024;
#endif

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::kBinary;
using test_support::kClose;
using test_support::kContinuation;
using test_support::kText;
using test_support::RawClient;
constexpr std::uint16_t kTooBig = 1009;

// The highest resident memory this process has used, in KiB.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Brings the highest resident memory down to what is resident now, so that a peak measures what follows.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

class BridgeLimits : public ::testing::Test, public test_support::CommandsFixture {
 protected:
  // Long enough that nothing in a test reaches it unless the test waits for it on purpose.
  static constexpr auto kNoDeadlineHere = 60s;

  void start(Limits limits, std::vector<std::string> page_origins = {}) {
    auto started = test_support::run_task(runtime, ws_bridge::start(*shell, table(), limits, std::move(page_origins)));
    ASSERT_TRUE(started.has_value()) << started.error();
    port = started->port;
    token = started->token;
  }

  std::string auth_request() const { return R"({"id":"a","method":"auth","params":{"token":")" + token + R"("}})"; }

  // A connection that has shown the token.
  std::unique_ptr<RawClient> authenticated() {
    auto client = std::make_unique<RawClient>(port);
    EXPECT_TRUE(client->handshake());
    EXPECT_EQ(client->call(auth_request()), R"({"id":"a","result":{"authenticated":true}})");
    return client;
  }

  std::string log_text() const { return test_support::slurp(dir.path() / "log"); }

  std::uint16_t port = 0;
  std::string token;
};

TEST_F(BridgeLimits, StalledOrDrippingOpeningsAreClosedAtTheDeadline) {
  constexpr auto kDeadline = 300ms;
  start({.authentication_deadline = kDeadline});
  struct Case {
    const char* name;
    std::function<void(RawClient&)> act;  // returns while the client still holds the connection open
  } cases[] = {
      {"half a handshake", [](RawClient& c) { c.send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"); }},
      {"a handshake and then silence", [](RawClient& c) { ASSERT_TRUE(c.handshake()); }},
      {"an auth request a byte at a time",
       [&](RawClient& c) {
         ASSERT_TRUE(c.handshake());
         auto message = RawClient::frame_header(kText, auth_request().size()) + auth_request();
         // Stops short of the last byte: each byte alone comes well within the deadline.
         for (std::size_t i = 0; i + 1 < message.size() && c.send_all(message.substr(i, 1)); ++i) {
           std::this_thread::sleep_for(kDeadline / 20);
         }
       }},
      {"binary messages instead of auth",
       [&](RawClient& c) {
         ASSERT_TRUE(c.handshake());
         for (int i = 0; i < 20 && c.send_message("xx", kBinary); ++i) std::this_thread::sleep_for(kDeadline / 10);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto began = Clock::now();
    RawClient client(port);
    ASSERT_TRUE(client.connected());
    c.act(client);
    EXPECT_TRUE(client.closed_within(10 * kDeadline));
    EXPECT_GE(Clock::now() - began, kDeadline);
  }
  EXPECT_NE(log_text().find("no authentication in time"), std::string::npos);

  // Showing the token in time lifts the deadline for good.
  auto client = authenticated();
  std::this_thread::sleep_for(2 * kDeadline);
  EXPECT_EQ(client->call(R"({"id":"p","method":"ping"})"), R"({"id":"p","result":{"pong":true}})");
}

TEST_F(BridgeLimits, GarbageOrAWrongFirstRequestIsAnsweredAndClosed) {
  start({.authentication_deadline = kNoDeadlineHere});
  struct Case {
    std::string message;
    std::string answer;
  } cases[] = {
      {"not json", R"({"id":"unknown","error":{"code":-32700,"message":"parse error: )"},
      {R"({"id":"1","method":"list_dir","params":{"scope":"chat","path":"/"}})",
       R"({"id":"1","error":{"code":-32600,"message":"first message must be auth"}})"},
      {R"({"id":"2","method":"auth","params":{"token":"guess"}})",
       R"({"id":"2","error":{"code":-32600,"message":"invalid token"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RawClient client(port);
    ASSERT_TRUE(client.handshake());
    auto answer = client.call(c.message);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with(c.answer)) << *answer;
    EXPECT_TRUE(client.closed_within(5s));
  }
  // Once authenticated, a request that cannot be read is answered and the connection stays.
  auto client = authenticated();
  EXPECT_TRUE(client->call("not json").value_or("").starts_with(R"({"id":"unknown","error":{"code":-32700)"));
  EXPECT_EQ(client->call(R"({"id":"p","method":"ping"})"), R"({"id":"p","result":{"pong":true}})");
}

TEST_F(BridgeLimits, OversizedOpeningsCostAFewKilobytesAndClose) {
  start({.authentication_deadline = kNoDeadlineHere});
  constexpr std::size_t kClaimed = 60u << 20;
  static const std::string chunk(64 * 1024, 'x');
  // Sends up to `total` bytes of filler, stopping when the server no longer takes them.
  auto stream = [](RawClient& client, std::size_t total) {
    for (std::size_t sent = 0; sent < total && client.send_all(chunk); sent += chunk.size()) {
    }
  };
  auto peak_before = peak_resident_kib();
  {
    SCOPED_TRACE("a message of 60 MiB before the token");
    RawClient client(port);
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.send_all(RawClient::frame_header(kText, kClaimed)));
    stream(client, kClaimed);
    auto frame = client.read_frame();
    if (frame) {
      EXPECT_EQ(frame->first, kClose);  // the refusal, when it arrives before the reset
    }
    EXPECT_TRUE(client.closed_within(10s));
  }
  {
    SCOPED_TRACE("a handshake with 60 MiB of headers");
    RawClient client(port);
    ASSERT_TRUE(client.send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: "));
    stream(client, kClaimed);
    EXPECT_TRUE(client.closed_within(10s));
  }
  EXPECT_LT(peak_resident_kib() - peak_before, kPeakGrowthLimitKib) << "KiB more at the peak";

  // After the token, messages far above the opening's limit are read as usual.
  auto client = authenticated();
  std::string content(256 * 1024, 'c');
  nlohmann::json write = {{"id", "w"},
                          {"method", "write_file"},
                          {"params", {{"scope", "chat"}, {"path", at("big.txt")}, {"content", content}}}};
  EXPECT_EQ(client->call(write.dump()), R"({"id":"w","result":{"ok":true}})");
  EXPECT_EQ(test_support::slurp(at("big.txt")).size(), content.size());
}

// The close code in a close frame's payload, or 0 when there is none.
std::uint16_t close_code(const std::string& payload) {
  if (payload.size() < 2) return 0;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                    static_cast<unsigned char>(payload[1]));
}

// A message split into frames of the given sizes (the last takes the rest); an unfinished one leaves
// its last frame open for more.
std::string framed(std::string_view message, const std::vector<std::size_t>& sizes, bool finished = true) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    bool last = i + 1 == sizes.size();
    auto part = last ? message.substr(at) : message.substr(at, sizes[i]);
    out += RawClient::frame_header(i == 0 ? kText : kContinuation, part.size(), last && finished) + std::string(part);
    at += part.size();
  }
  return out;
}

TEST_F(BridgeLimits, AfterTheTokenAFrameOrAMessageOverItsLimitCloses) {
  constexpr std::size_t kFrame = 64 * 1024, kMessage = 4 * kFrame;
  start({.message = kMessage, .frame = kFrame, .authentication_deadline = kNoDeadlineHere});

  // The largest request allowed: exactly kMessage bytes in frames of exactly kFrame.
  auto write_of_size = [&](std::size_t size) {
    nlohmann::json request = {{"id", "w"},
                              {"method", "write_file"},
                              {"params", {{"scope", "chat"}, {"path", at("edge.txt")}, {"content", ""}}}};
    auto padding = size - request.dump().size();
    request["params"]["content"] = std::string(padding, 'e');
    return request.dump();
  };
  {
    SCOPED_TRACE("both limits reached exactly");
    auto client = authenticated();
    auto request = write_of_size(kMessage);
    ASSERT_TRUE(client->send_all(framed(request, {kFrame, kFrame, kFrame, kFrame})));
    auto answer = client->read_frame();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->second, R"({"id":"w","result":{"ok":true}})");
  }

  // Each sends one header that goes over a limit; nothing after it may be read.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a single frame one byte over", RawClient::frame_header(kText, kFrame + 1)},
      {"a frame over inside a small message", RawClient::frame_header(kText, 10, false) + std::string(10, 'x') +
                                                  RawClient::frame_header(kContinuation, kFrame + 1, false)},
      {"frames within their limit adding up to one byte over",
       framed(std::string(kMessage, 'x'), {kFrame, kFrame, kFrame, kFrame}, false) +
           RawClient::frame_header(kContinuation, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = authenticated();
    ASSERT_TRUE(client->send_all(c.bytes));
    auto frame = client->read_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->first, kClose);
    EXPECT_EQ(close_code(frame->second), kTooBig);
    EXPECT_TRUE(client->closed_within(5s));
  }
  EXPECT_NE(log_text().find("WS bridge: read error from 127.0.0.1:"), std::string::npos);

  // Small frames without end cost no more than the message limit.
  auto peak_before = peak_resident_kib();
  {
    auto client = authenticated();
    bool sending = client->send_all(framed(std::string(1024, 'x'), {1024}, false));
    std::string more = RawClient::frame_header(kContinuation, 1024, false) + std::string(1024, 'x');
    for (std::size_t sent = 1024; sending && sent < (16u << 20); sent += more.size()) sending = client->send_all(more);
    EXPECT_TRUE(client->closed_within(5s));
  }
  EXPECT_LT(peak_resident_kib() - peak_before, kPeakGrowthLimitKib) << "KiB more at the peak";
}

TEST_F(BridgeLimits, ByDefaultAFrameOver16MiBIsRefusedByItsHeader) {
  start({.authentication_deadline = kNoDeadlineHere});
  auto client = authenticated();
  // The message as a whole would be well under 64 MiB.
  ASSERT_TRUE(client->send_all(RawClient::frame_header(kText, (16u << 20) + 1)));
  auto frame = client->read_frame();
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->first, kClose);
  EXPECT_EQ(close_code(frame->second), kTooBig);
}

// Once every place is held by a connection that showed the token, newcomers are refused until one ends.
TEST_F(BridgeLimits, ConnectionsBeyondTheCapAreRefusedUntilOneEnds) {
  constexpr std::size_t kCap = 4;
  start({.authentication_deadline = kNoDeadlineHere, .connections = kCap});
  write("notes.txt", "hello");
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i < kCap; ++i) clients.push_back(authenticated());
  for (int i = 0; i < 10; ++i) {
    RawClient refused(port);
    EXPECT_FALSE(refused.handshake());
  }
  EXPECT_NE(log_text().find("WS bridge: connection refused from 127.0.0.1:"), std::string::npos);
  nlohmann::json read = {
      {"id", "r"}, {"method", "read_file"}, {"params", {{"scope", "chat"}, {"path", at("notes.txt")}}}};
  for (auto& client : clients) {
    EXPECT_NE(client->call(read.dump()).value_or("").find(R"("content":"hello")"), std::string::npos);
  }

  // A place comes free once its connection has ended; the bridge notices that on its own time.
  clients.pop_back();
  bool admitted = false;
  for (int attempt = 0; attempt < 200 && !admitted; ++attempt) {
    admitted = RawClient(port).handshake();
    if (!admitted) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(admitted);
}

// Strangers that keep 64 connections open, renewing them all the time, once took every place: the client
// with the token then authenticated 0 times in 20. They now hold at most their own share of the places, the
// oldest of them giving way to each newcomer, so the client with the token always gets in, and a connection
// that showed the token is never made to leave.
TEST_F(BridgeLimits, StrangersRenewingEveryPlaceNeverLockOutTheClientWithTheToken) {
  start({});
  auto early = authenticated();
  constexpr std::size_t kStrangers = 64;
  std::atomic<bool> done = false;
  std::atomic<std::size_t> opened = 0;
  std::thread strangers([&] {
    std::vector<std::unique_ptr<RawClient>> held;
    // Bounded: ends when the test is done, or after a minute at most.
    for (auto until = Clock::now() + 60s; !done && Clock::now() < until;) {
      auto client = std::make_unique<RawClient>(port);
      if (client->handshake()) ++opened;
      held.push_back(std::move(client));
      if (held.size() > kStrangers) held.erase(held.begin());
      std::this_thread::sleep_for(5ms);
    }
  });
  for (int i = 0; i < 1000 && opened < 2 * kStrangers; ++i) std::this_thread::sleep_for(10ms);
  int authenticated_times = 0;
  for (int i = 0; i < 20; ++i) {
    RawClient client(port);
    if (client.handshake() && client.call(auth_request()) == R"({"id":"a","result":{"authenticated":true}})")
      ++authenticated_times;
  }
  auto still = early->call(R"({"id":"p","method":"ping"})");
  done = true;
  strangers.join();
  EXPECT_GE(opened, 2 * kStrangers);
  EXPECT_EQ(authenticated_times, 20);
  EXPECT_EQ(still, R"({"id":"p","result":{"pong":true}})");
  EXPECT_NE(log_text().find("its place went to a newer connection"), std::string::npos);
}

// A page the user browses elsewhere names its origin in the handshake and is turned away before it can
// even try a token; the app's own pages, and clients outside a browser (which name none), are let in.
TEST_F(BridgeLimits, OnlyTheAppsOwnPagesAndClientsOutsideABrowserMayOpen) {
  start({.authentication_deadline = kNoDeadlineHere}, {"https://app.dalmet.app", "dalmet://localhost"});
  struct Case {
    std::string headers;
    bool opens;
  } cases[] = {
      {"", true},
      {"Origin: https://app.dalmet.app\r\n", true},
      {"Origin: dalmet://localhost\r\n", true},
      {"Origin: https://evil.example\r\n", false},
      {"Origin: null\r\n", false},  // a sandboxed frame or a local file, of any site
      {"Origin: https://app.dalmet.app.evil.example\r\n", false},
      {"Origin: http://app.dalmet.app\r\n", false},
      {"Origin: https://app.dalmet.app:8443\r\n", false},
      {"Origin: https://app.dalmet.app\r\nOrigin: https://evil.example\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    RawClient client(port);
    auto answer = client.opening(c.headers);
    EXPECT_EQ(answer.starts_with("HTTP/1.1 101"), c.opens) << answer;
    if (!c.opens) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
      EXPECT_TRUE(client.closed_within(5s));
    }
  }
  EXPECT_NE(log_text().find("WS bridge: connection error: WS handshake failed: origin not allowed"), std::string::npos);
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A loop of connections once wrote 154 bytes each to the log, without end. Lines about connections that
// never showed the token now keep to a rate; those about a client that did are all written.
TEST_F(BridgeLimits, LinesAboutStrangersKeepToTheirRate) {
  start({.authentication_deadline = kNoDeadlineHere,
         .unauthenticated_lines = 5,
         .unauthenticated_lines_interval = std::chrono::hours(1)});
  for (int i = 0; i < 40; ++i) {
    RawClient client(port);
    ASSERT_TRUE(client.handshake());
    client.call("not json");
    EXPECT_TRUE(client.closed_within(5s));
  }
  auto client = authenticated();
  EXPECT_EQ(client->call(R"({"id":"p","method":"ping"})"), R"({"id":"p","result":{"pong":true}})");
  client.reset();
  for (int i = 0; i < 500 && count_of(log_text(), "WS bridge: connection") < 6; ++i) std::this_thread::sleep_for(10ms);
  auto log = log_text();
  // Five lines about strangers (the first two connections' opening and closing), then the token's close.
  EXPECT_EQ(count_of(log, "WS bridge: connection"), 6u) << log;
  EXPECT_EQ(log.substr(log.rfind("WS bridge:")).find("WS bridge: connection closed from 127.0.0.1:"), 0u) << log;
}

// The bytes that requests hold while they are read and run have one bound over all connections; a request
// beyond it is read through without being kept, answered with a sentence, and the connection goes on.
TEST_F(BridgeLimits, RequestsBeyondTheBytesInFlightAreReadThroughAndRefused) {
  start({.authentication_deadline = kNoDeadlineHere, .bytes_in_flight = 1 << 20});
  auto client = authenticated();
  auto write_request = [this](std::size_t size) {
    return nlohmann::json{{"id", "w"},
                          {"method", "write_file"},
                          {"params", {{"scope", "chat"}, {"path", at("big.txt")}, {"content", std::string(size, 'c')}}}}
        .dump();
  };
  EXPECT_EQ(client->call(write_request(2 << 20)),
            R"({"id":"unknown","error":{"code":-1,"message":")" + std::string(kBusy) + R"("}})");
  EXPECT_FALSE(std::filesystem::exists(at("big.txt")));
  EXPECT_EQ(client->call(write_request(512 << 10)), R"({"id":"w","result":{"ok":true}})");
  EXPECT_EQ(test_support::slurp(at("big.txt")).size(), 512u << 10);
}

// A request once cost about five times its size (the message grown by doubling, a copy of its text, the
// parse, a copy of each parameter); it now costs little more than its text, its parse and the reader's own
// buffer for its longest string.
TEST_F(BridgeLimits, ARequestCostsASmallMultipleOfItsSize) {
  start({.authentication_deadline = kNoDeadlineHere});
  auto client = authenticated();
  constexpr std::size_t kContent = 15u << 20;  // in one frame, as a browser sends it
  auto request = R"({"id":"w","method":"write_file","params":{"scope":"chat","path":)" +
                 nlohmann::json(at("big.txt")).dump() + R"(,"content":")" + std::string(kContent, 'c') + R"("}})";
  reset_peak_resident();
  auto peak_before = peak_resident_kib();
  EXPECT_EQ(client->call(request), R"({"id":"w","result":{"ok":true}})");
  auto growth_kib = peak_resident_kib() - peak_before;
  EXPECT_LT(growth_kib, static_cast<long>(5 * kContent / 1024)) << "KiB more at the peak";
  std::cout << "a request of " << (kContent >> 20) << " MiB: " << (growth_kib >> 10) << " MiB more at the peak\n";
}

TEST_F(BridgeLimits, NearTheDescriptorLimitConnectionsAreRefusedAndFilesStayReadable) {
  constexpr std::size_t kReserve = 16;
  start({.authentication_deadline = kNoDeadlineHere, .connections = 10'000, .descriptor_reserve = kReserve});
  write("notes.txt", "hello");
  auto reader = authenticated();

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = open_descriptors() + 3 * kReserve;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<std::unique_ptr<RawClient>> idle;
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    auto client = std::make_unique<RawClient>(port);
    refused = !client->handshake();
    if (!refused) idle.push_back(std::move(client));
  }
  nlohmann::json read = {
      {"id", "r"}, {"method", "read_file"}, {"params", {{"scope", "chat"}, {"path", at("notes.txt")}}}};
  nlohmann::json list = {{"id", "l"}, {"method", "list_dir"}, {"params", {{"scope", "chat"}, {"path", root}}}};
  auto read_answer = reader->call(read.dump());
  auto list_answer = reader->call(list.dump());
  auto attached = reader->call(R"({"id":"f","method":"list_attached","params":{"scope":"chat"}})");
  idle.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_TRUE(refused);
  EXPECT_NE(read_answer.value_or("").find(R"("content":"hello")"), std::string::npos) << read_answer.value_or("");
  EXPECT_NE(list_answer.value_or("").find(R"("name":"notes.txt")"), std::string::npos) << list_answer.value_or("");
  EXPECT_NE(attached.value_or("").find(R"("result":[{"id":)"), std::string::npos) << attached.value_or("");
  EXPECT_NE(log_text().find("too few descriptors left"), std::string::npos);
}

}  // namespace
}  // namespace app::ws_bridge
