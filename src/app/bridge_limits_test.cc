// What a client without the token can make the bridge spend, tried over plain sockets the way a hostile
// local program would: oversized openings, stalled or dripping handshakes, garbage, too many connections.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/dispatcher.h"
#include "app/ws_bridge.h"
#include "platform/fd.h"
#include "tests/support/commands_fixture.h"
#include "tests/support/run_task.h"

namespace ws_bridge {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer keeps freed memory in quarantine, so a few buffers that come and go count here.
constexpr long kPeakGrowthLimitKib = 16 * 1024;
#else
constexpr long kPeakGrowthLimitKib = 4 * 1024;
#endif

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8;
constexpr std::uint16_t kTooBig = 1009;

// A WebSocket client written out by hand, so that a test can send what no library would: half a
// handshake, a frame header that promises 60 MiB, a message one byte at a time.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  bool connected() const { return connected_; }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      auto sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  static std::string upgrade_request(std::string_view extra_headers = "") {
    return "GET /any HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           std::string(extra_headers) + "\r\n";
  }

  // True when the server switched protocols.
  bool handshake() {
    if (!send_all(upgrade_request())) return false;
    std::string reply;
    char c;
    while (!reply.ends_with("\r\n\r\n")) {
      if (!read_exact(&c, 1)) return false;
      reply += c;
    }
    return reply.starts_with("HTTP/1.1 101");
  }

  static std::string frame_header(std::uint8_t opcode, std::uint64_t length, bool final = true) {
    std::string header(1, static_cast<char>((final ? 0x80 : 0) | opcode));
    if (length < 126) {
      header += static_cast<char>(0x80 | length);
    } else if (length <= 0xffff) {
      header += static_cast<char>(0x80 | 126);
      for (int shift = 8; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xff);
    } else {
      header += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xff);
    }
    return header + std::string(4, '\0');  // a zero mask leaves the payload as it is
  }

  bool send_message(std::string_view payload, std::uint8_t opcode = kText) {
    return send_all(frame_header(opcode, payload.size()) + std::string(payload));
  }

  // The payload of the next frame from the server (which never masks), or none when the connection ended.
  std::optional<std::pair<std::uint8_t, std::string>> read_frame() {
    unsigned char head[2];
    if (!read_exact(reinterpret_cast<char*>(head), 2)) return std::nullopt;
    std::uint64_t length = head[1] & 0x7f;
    if (length >= 126) {
      unsigned char extended[8];
      std::size_t bytes = length == 126 ? 2 : 8;
      if (!read_exact(reinterpret_cast<char*>(extended), bytes)) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | extended[i];
    }
    std::string payload(length, '\0');
    if (!read_exact(payload.data(), length)) return std::nullopt;
    return std::pair{static_cast<std::uint8_t>(head[0] & 0x0f), std::move(payload)};
  }

  std::optional<std::string> call(const std::string& request) {
    if (!send_message(request)) return std::nullopt;
    auto frame = read_frame();
    if (!frame || frame->first != kText) return std::nullopt;
    return frame->second;
  }

  // Whether the server ends the connection within `limit`, whatever it sends before (a close frame).
  bool closed_within(Clock::duration limit) {
    auto until = Clock::now() + limit;
    char sink[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      if (::recv(fd_.get(), sink, sizeof sink, 0) <= 0) return true;
    }
  }

 private:
  bool read_exact(char* into, std::size_t size) {
    while (size > 0) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return false;
      auto got = ::recv(fd_.get(), into, size, 0);
      if (got <= 0) return false;
      into += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  platform::Fd fd_;
  bool connected_ = false;
};

// The highest resident memory this process has used, in KiB.
long peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

class BridgeLimits : public ::testing::Test, public test_support::CommandsFixture {
 protected:
  // Long enough that nothing in a test reaches it unless the test waits for it on purpose.
  static constexpr auto kNoDeadlineHere = 60s;

  void start(Limits limits) {
    auto started = test_support::run_task(runtime, ws_bridge::start(*shell, table(), limits));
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

TEST_F(BridgeLimits, ConnectionsBeyondTheCapAreRefusedUntilOneEnds) {
  constexpr std::size_t kCap = 4;
  start({.authentication_deadline = kNoDeadlineHere, .connections = kCap});
  write("notes.txt", "hello");
  auto reader = authenticated();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (std::size_t i = 1; i < kCap; ++i) {
    idle.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(idle.back()->handshake());
  }
  for (int i = 0; i < 10; ++i) {
    RawClient refused(port);
    EXPECT_FALSE(refused.handshake());
  }
  EXPECT_NE(log_text().find("WS bridge: connection refused from 127.0.0.1:"), std::string::npos);
  nlohmann::json read = {
      {"id", "r"}, {"method", "read_file"}, {"params", {{"scope", "chat"}, {"path", at("notes.txt")}}}};
  EXPECT_NE(reader->call(read.dump()).value_or("").find(R"("content":"hello")"), std::string::npos);

  // A place comes free once its connection has ended; the bridge notices that on its own time.
  idle.pop_back();
  bool admitted = false;
  for (int attempt = 0; attempt < 200 && !admitted; ++attempt) {
    admitted = RawClient(port).handshake();
    if (!admitted) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(admitted);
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
}  // namespace ws_bridge
