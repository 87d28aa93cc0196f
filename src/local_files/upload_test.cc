#include "local_files/upload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/fd.h"
#include "tests/support/files_fixture.h"
#include "tests/support/flipper.h"
#include "tests/support/run_task.h"
#include "util/crc32c.h"

namespace local_files::upload {
namespace {

using test_support::run_task;
using test_support::start_task;

// What the server saw of one request.
struct Seen {
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names in lower case, values as sent
  std::uint64_t body_bytes = 0;
  std::uint32_t body_crc = 0;
  bool body_complete = false;
};

struct Answer {
  int status = 201;
  std::string body = {};
  std::string extra_headers = {};
  bool never = false;  // keep the connection open without answering
};

// A small HTTP/1.1 server on 127.0.0.1 for one test: it reads each request whole, counts the requests
// in progress at once, and answers as the test's script says.
class UploadServer {
 public:
  using Script = std::function<Answer(const Seen&, int number)>;
  using OnHeaders = std::function<void(const Seen&)>;

  explicit UploadServer(Script script, OnHeaders on_headers = {})
      : script_(std::move(script)), on_headers_(std::move(on_headers)) {
    listener_ = platform::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 64) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
  }
  ~UploadServer() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.request_stop();
    acceptor_.join();
    for (auto& t : connections_) t.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // What the server has seen once `count` requests are done (the client may hear first).
  std::vector<Seen> seen(std::size_t count = 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
    return seen_;
  }
  int most_at_once() {
    std::lock_guard lock(mutex_);
    return most_;
  }
  // Waits until `count` requests are in progress at once, or `total` requests have started.
  bool wait_for_busy(int count, int total) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return closing_ || active_ >= count || started_ >= total; });
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  void accept_loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      int client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([this, client] { serve(platform::Fd(client)); });
    }
  }

  static bool read_some(int fd, std::string& into) {
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  void serve(platform::Fd client) {
    std::string data;
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!read_some(client.get(), data)) return;
    }
    Seen seen;
    std::string head = data.substr(0, end);
    data.erase(0, end + 4);
    auto first = head.find("\r\n");
    auto request_line = head.substr(0, first);
    seen.target = request_line.substr(request_line.find(' ') + 1);
    seen.target = seen.target.substr(0, seen.target.rfind(' '));
    for (std::size_t at = first; at != std::string::npos && at < head.size();) {
      auto next = head.find("\r\n", at + 2);
      auto line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string value = colon + 1 < line.size() ? line.substr(colon + 1) : "";
      if (value.starts_with(' ')) value.erase(0, 1);
      seen.headers[name] = value;
      at = next;
    }
    int number;
    {
      std::lock_guard lock(mutex_);
      number = ++started_;
      most_ = std::max(most_, ++active_);
    }
    changed_.notify_all();
    if (on_headers_) on_headers_(seen);
    std::uint64_t length = std::stoull(seen.headers.contains("content-length") ? seen.headers["content-length"] : "0");
    util::Crc32c crc;
    while (data.size() < length && read_some(client.get(), data)) {
    }
    seen.body_complete = data.size() >= length;
    seen.body_bytes = std::min<std::uint64_t>(data.size(), length);
    crc.update(std::string_view(data).substr(0, seen.body_bytes));
    seen.body_crc = crc.value();
    Answer answer = seen.body_complete ? script_(seen, number) : Answer{400, "", "", false};
    {
      std::unique_lock lock(mutex_);
      seen_.push_back(seen);
      changed_.notify_all();
      if (answer.never) changed_.wait(lock, [&] { return closing_; });
      --active_;
    }
    changed_.notify_all();
    std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                        " Whatever\r\nContent-Length: " + std::to_string(answer.body.size()) +
                        "\r\nConnection: close\r\n" + answer.extra_headers + "\r\n" + answer.body;
    ::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  Script script_;
  OnHeaders on_headers_;
  platform::Fd listener_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  std::vector<std::jthread> connections_;
  std::jthread acceptor_;
  int active_ = 0, most_ = 0, started_ = 0;
  bool closing_ = false;
};

constexpr Timing kQuick{std::chrono::milliseconds(1), std::chrono::milliseconds(16), std::chrono::milliseconds(1),
                        std::chrono::milliseconds(5000)};

// The page's approval view, as a user who answers every question at once with `answer`.
struct Page {
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> questions;
  approvals::Decision answer = approvals::Decision::allow;
  const local_files::Services* services = nullptr;

  platform::HeadlessShell::Hooks hooks() {
    platform::HeadlessShell::Hooks hooks;
    hooks.emit = [this](std::string_view name, const nlohmann::ordered_json& payload) -> util::Expected<void> {
      if (name != "dalmet-approval-request") return {};
      approvals::Decision decision;
      {
        std::lock_guard lock(mutex);
        questions.push_back(payload);
        decision = answer;
      }
      (void)approvals::cmd_resolve_approval(*services, payload["id"].get<std::string>(), decision);
      return {};
    };
    return hooks;
  }
  std::vector<nlohmann::ordered_json> asked() {
    std::lock_guard lock(mutex);
    return questions;
  }
};

struct WithPage {
  std::unique_ptr<Page> page = std::make_unique<Page>();
};

class UploadTest : public ::testing::Test, public WithPage, public test_support::FilesFixture {
 protected:
  UploadTest() : FilesFixture(page->hooks()) { page->services = &services; }

  util::Expected<UploadResult> to_source(const std::string& path, const std::string& url,
                                         const std::string& token = "tok", const std::string& mime = "text/csv",
                                         Timing timing = kQuick) {
    return run_task(runtime, upload_to_source(services, "chat", path, url, token, mime, timing));
  }
  util::Expected<UploadResult> plain(const std::string& path, const std::string& url,
                                     const std::string& mime = "text/plain", Timing timing = kQuick) {
    return run_task(runtime, upload_file(services, "chat", path, url, mime, timing));
  }
  std::vector<std::string> log_lines() {
    std::ifstream f(dir.path() / "log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }
};

TEST(UploadPieces, PathsEncodingsAndPhrases) {
  struct StoredCase {
    std::string file, folder, stored;
  };
  const StoredCase stored[] = {
      {"/root/sub/my file.csv", "/root", "sub/my file.csv"},
      {"/root/a.txt", "/root/", "a.txt"},
      {"/rooted/a.txt", "/root", "a.txt"},  // a prefix of a name is not the folder
      {"/other/place/b.txt", "/root", "b.txt"},
      {"/root/x/\xFF.txt", "/root", "x/\xEF\xBF\xBD.txt"},
      {"/root", "/root", "root"},
  };
  for (const auto& c : stored) EXPECT_EQ(stored_path(c.file, c.folder), c.stored) << c.file;

  EXPECT_EQ(encode_segment("my file #1?%/<b>`{x}\\\"^é\x7F"),
            "my%20file%20%231%3F%25%2F%3Cb%3E%60%7Bx%7D%5C%22^%C3%A9%7F");
  EXPECT_EQ(util::form_encode("Nks/tw== a+b*-._~"), "Nks%2Ftw%3D%3D+a%2Bb*-._%7E");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(reason_phrase(299), "<unknown status code>");

  for (int attempt = 1; attempt <= 20; ++attempt) {
    auto wait = backoff(attempt).count();
    auto base = std::min<std::int64_t>(500ll << std::min(attempt - 1, 16), 8000);
    EXPECT_GE(wait, base) << attempt;
    EXPECT_LT(wait, base + 250) << attempt;
  }
}

// Upload addresses are read as a browser reads an address typed or given to it (cases from the URL
// Standard's rules, the written form as a browser's parser gives it), and only http and https pass.
TEST(UploadAddresses, ReadAsABrowserReadsThem) {
  struct Case {
    const char* input;
    const char* text;  // the address sent to, or the failure sentence
  } cases[] = {
      {"  http://example.com/a b\t/c?d e  ", "http://example.com/a%20b/c?d%20e"},
      {"http://exa\tmple.com/\n", "http://example.com/"},
      {"http:\\\\example.com\\up\\load", "http://example.com/up/load"},
      {"http:example.com:8080/x", "http://example.com:8080/x"},
      {"https:/example.com/x", "https://example.com/x"},
      {"HTTPS://EXAMPLE.com:443/u", "https://example.com/u"},
      {"https://example.com/u?a=\xC3\xA9", "https://example.com/u?a=%C3%A9"},
      {"https://example.com/\xC3\xA9t\xC3\xA9/?q='x'#frag ment",
       "https://example.com/%C3%A9t%C3%A9/?q=%27x%27#frag%20ment"},
      {"http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"https://b\xC3\xBC"
       "cher.example/",
       "https://xn--bcher-kva.example/"},
      {"http://0x7f.1:8080/u", "http://127.0.0.1:8080/u"},
      {"http://[0:0::1]:8080/u", "http://[::1]:8080/u"},
      {"http://user:pa@ss@example.com/", "http://user:pa%40ss@example.com/"},
      {"http://example.com", "http://example.com/"},
      {"mailto:someone@example.com", "upload url must be http or https"},
      {"javascript:alert(1)", "upload url must be http or https"},
      {"ftp://example.com/x", "upload url must be http or https"},
      {"file:///etc/passwd", "upload url must be http or https"},
      {"data:text/plain,x", "upload url must be http or https"},
      {"http://exa mple.com/", "upload url is not a valid URL"},
      {"http://example.com:99999/", "upload url is not a valid URL"},
      {"http://", "upload url is not a valid URL"},
      {"/relative/path", "upload url is not a valid URL"},
      {"", "upload url is not a valid URL"},
  };
  for (const auto& c : cases) {
    auto target = parse_target(c.input);
    EXPECT_EQ(target ? target->text() : target.error().sentence, c.text) << c.input;
  }
  auto target = parse_target("http://[::1]:8080/u").value();
  EXPECT_EQ(target.host(), "[::1]");
  EXPECT_TRUE(target.loopback());
  EXPECT_FALSE(parse_target("http://example.com/").value().loopback());
}

// A data source's address takes the file's place as path segments and the two parameters after its query,
// keeping its fragment.
TEST(UploadAddresses, PathAndQueryAreAppendedInPlace) {
  struct Case {
    const char* address;
    const char* relative;
    const char* text;
  } cases[] = {
      {"https://h.example/upload/?x=1#f", "sub/my file.csv", "https://h.example/upload/sub/my%20file.csv?x=1&n=3#f"},
      {"https://h.example", "a?b#c%d", "https://h.example/a%3Fb%23c%25d?n=3"},
      {"https://h.example/up?", "\xC3\xA9/x", "https://h.example/up/%C3%A9/x?n=3"},
      {"https://h.example/a b/", "c", "https://h.example/a%20b/c?n=3"},
  };
  for (const auto& c : cases) {
    auto target = parse_target(c.address).value();
    ASSERT_TRUE(target.append_path(c.relative)) << c.address;
    ASSERT_TRUE(target.append_query("n", "3")) << c.address;
    EXPECT_EQ(target.text(), c.text) << c.address;
  }
}

TEST_F(UploadTest, ChecksumsOfEmptyAndShortFiles) {
  for (auto [content, checksum] : {std::pair{"", "AAAAAA=="}, std::pair{"abc", "Nks/tw=="}}) {
    platform::Fd fd(::open(write("file", content).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_END), static_cast<off_t>(std::string_view(content).size()));
    EXPECT_EQ(crc32c_of(fd.get()).value(), checksum) << "read from the start, wherever the descriptor stands";
  }
}

TEST_F(UploadTest, ToSourcePostsUnderTheFilesPlaceWithSizeAndChecksum) {
  UploadServer server([](const Seen&, int) { return Answer{201}; });
  std::string content(100'000, 'x');
  content += "the end";
  auto path = write("sub/my file.csv", content);
  auto result = to_source(path, server.url("/upload/?x=1"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->to_json().dump(),
            R"({"path":")" + path + R"(","bytes_sent":100007,"status":201,"stored_as":"sub/my file.csv"})");
  auto seen = server.seen(1);
  ASSERT_EQ(seen.size(), 1u);
  auto declared = util::crc32c(content);
  EXPECT_EQ(seen[0].target.substr(0, seen[0].target.find("&declared_crc32c=")),
            "/upload/sub/my%20file.csv?x=1&declared_size=100007");
  EXPECT_EQ(seen[0].body_crc, declared);
  EXPECT_EQ(seen[0].body_bytes, 100007u);
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer tok");
  EXPECT_EQ(seen[0].headers["content-type"], "text/csv");
  EXPECT_FALSE(seen[0].headers.contains("expect"));

  // An empty file with an empty token: no body, the empty checksum, and the header still says Bearer.
  auto empty = to_source(write("empty.csv", ""), server.url("/upload"), "");
  ASSERT_TRUE(empty) << empty.error();
  seen = server.seen(2);
  EXPECT_EQ(seen[1].target, "/upload/empty.csv?declared_size=0&declared_crc32c=AAAAAA%3D%3D");
  EXPECT_EQ(seen[1].headers["content-length"], "0");
  EXPECT_EQ(seen[1].headers["authorization"], "Bearer ");

  auto plain_result = plain(write("abc", "abc"), server.url("/in?q=1"));
  ASSERT_TRUE(plain_result) << plain_result.error();
  EXPECT_EQ(plain_result->to_json().dump(), R"({"path":")" + at("abc") + R"(","bytes_sent":3,"status":201})");
  EXPECT_EQ(server.seen(3)[2].target, "/in?q=1");
  EXPECT_FALSE(server.seen(3)[2].headers.contains("authorization"));

  // The address as a browser reads it reaches the server: spaces, a backslash and a non-ASCII query.
  auto browser_like = plain(at("abc"), "  " + server.url("\\my in?a=\xC3\xA9 b") + " ");
  ASSERT_TRUE(browser_like) << browser_like.error();
  EXPECT_EQ(server.seen(4)[3].target, "/my%20in?a=%C3%A9%20b");
}

TEST_F(UploadTest, RetriesOnlyWhatLooksTemporary) {
  struct Case {
    const char* what;
    std::vector<int> statuses;  // the server's answers in turn; the last repeats
    int attempts;
    std::string answer;  // the status, or the start of the failure
    util::ErrorKind kind = util::ErrorKind::io;
  };
  const Case cases[] = {
      {"three 503s, then accepted", {503, 503, 503, 201}, 4, "201"},
      {"502 and 504 are temporary too", {502, 504, 200}, 3, "200"},
      {"503 four times",
       {503},
       4,
       "upload rejected: HTTP 503 Service Unavailable: busy ",
       util::ErrorKind::unavailable},
      {"not found is final", {404}, 1, "upload rejected: HTTP 404 Not Found: busy ", util::ErrorKind::not_found},
      {"too large is final",
       {413},
       1,
       "upload rejected: HTTP 413 Payload Too Large: busy ",
       util::ErrorKind::too_large},
      {"a wrong key is final", {403}, 1, "upload rejected: HTTP 403 Forbidden: busy ", util::ErrorKind::denied},
      {"a redirect is answered, not followed", {302, 201}, 1, "upload rejected: HTTP 302 Found: busy "},
  };
  for (const auto& c : cases) {
    UploadServer server([&](const Seen&, int number) {
      int status = c.statuses[std::min<std::size_t>(number - 1, c.statuses.size() - 1)];
      return Answer{status, "busy " + std::string(400, 'z'), status == 302 ? "Location: /elsewhere\r\n" : ""};
    });
    auto result = plain(write("data.bin", "payload"), server.url("/u"));
    std::string answer = result ? std::to_string(result->status) : result.error().sentence;
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.what << ": " << answer;
    if (!result) {
      EXPECT_EQ(answer.size(), c.answer.size() - 5 + 300) << c.what << ": the body is cut at 300 characters";
      EXPECT_EQ(result.error().kind, c.kind) << c.what;
    }
    EXPECT_EQ(server.started(), c.attempts) << c.what;
  }
  auto lines = log_lines();
  EXPECT_NE(std::ranges::find(lines, "upload: data.bin attempt 3 failed, retrying: upload rejected: HTTP 503 Service "
                                     "Unavailable: busy " +
                                         std::string(295, 'z')),
            lines.end());
  EXPECT_NE(std::ranges::find_if(lines,
                                 [](const std::string& l) {
                                   return l.starts_with(
                                       "upload: data.bin failed after 4 attempts: upload rejected: HTTP 503");
                                 }),
            lines.end());
  EXPECT_NE(std::ranges::find(lines, "upload: data.bin (7 bytes) -> 127.0.0.1"), lines.end());
  EXPECT_NE(std::ranges::find(lines, "upload: data.bin accepted with 201"), lines.end());
}

TEST_F(UploadTest, ARefusedConnectionIsRetriedAndATimeoutIsNot) {
  int closed_port;
  {
    UploadServer gone([](const Seen&, int) { return Answer{}; });
    closed_port = std::stoi(gone.url("").substr(17));
  }
  auto refused = plain(write("a.txt", "a"), "http://127.0.0.1:" + std::to_string(closed_port) + "/u");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().sentence.starts_with("upload request failed: ")) << refused.error();
  EXPECT_EQ(refused.error().kind, util::ErrorKind::unavailable);
  auto lines = log_lines();
  EXPECT_TRUE(lines.back().starts_with("upload: a.txt failed after 4 attempts: upload request failed: "))
      << lines.back();

  UploadServer silent([](const Seen&, int) { return Answer{.never = true}; });
  Timing short_limit = kQuick;
  short_limit.attempt_limit = std::chrono::milliseconds(300);
  auto timed_out = plain(at("a.txt"), silent.url("/u"), "text/plain", short_limit);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().sentence.starts_with("upload request failed: Timeout")) << timed_out.error();
  EXPECT_EQ(timed_out.error().kind, util::ErrorKind::cancelled);
  EXPECT_EQ(silent.started(), 1);
}

TEST_F(UploadTest, RefusesUnsafeAddressesAndHeaderValues) {
  UploadServer server([](const Seen&, int) { return Answer{201}; });
  auto file = write("a.txt", "a");
  struct Case {
    const char* what;
    std::function<util::Expected<UploadResult>()> run;
    std::string answer;
    util::ErrorKind kind = util::ErrorKind::invalid_argument;
  };
  const Case cases[] = {
      {"ftp", [&] { return plain(file, "ftp://127.0.0.1/x"); }, "upload url must be http or https"},
      {"ftp to a source", [&] { return to_source(file, "ftp://127.0.0.1/x"); }, "upload url must be http or https"},
      {"no address", [&] { return plain(file, "not a url"); }, "upload url is not a valid URL"},
      {"line break in the content type", [&] { return plain(file, server.url("/u"), "text/plain\r\nX-Evil: 1"); },
       "upload request failed: the content type is not a valid header value"},
      {"line break in the token", [&] { return to_source(file, server.url("/u"), "t\nX-Evil: 1"); },
       "upload request failed: the token is not a valid header value"},
      {"a token over plain http elsewhere", [&] { return to_source(file, "http://example.com/u"); },
       "upload url must be https to carry a token (plain http only to this computer)"},
      {"outside the folder", [&] { return plain(dir.write("else.txt", "x").string(), server.url("/u")); },
       "access denied: ", util::ErrorKind::denied},
      {"a folder", [&] { return plain(root, server.url("/u")); }, "path is not a file"},
  };
  for (const auto& c : cases) {
    auto result = c.run();
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().sentence.starts_with(c.answer)) << c.what << ": " << result.error();
    EXPECT_EQ(result.error().kind, c.kind) << c.what;
  }
  EXPECT_EQ(server.started(), 0) << "nothing unsafe reached the server";
}

TEST(UploadPieces, TheDestinationIsSchemeHostAndPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/upload?x=1", "https://example.com:443"},
      {"http://example.com/", "http://example.com:80"},
      {"HTTPS://Example.COM:8443/a", "https://example.com:8443"},
      {"http://user:secret@127.0.0.1:9000/a#f", "http://127.0.0.1:9000"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
  };
  for (const auto& [address, destination] : cases) {
    EXPECT_EQ(parse_target(address).value().destination(), destination) << address;
  }
}

// Once one upload of the folder was allowed, the files must not go to any other place unasked: each
// question names where the file goes, and what is remembered covers that place only.
TEST_F(UploadTest, AnAllowedUploadLetsNoOtherDestinationThroughUnasked) {
  store->set_approval("chat", folder.id, folder_store::ApprovalMode::manual).value();
  approvals::cmd_register_approval_ui(services);
  UploadServer allowed([](const Seen&, int) { return Answer{201}; });
  UploadServer elsewhere([](const Seen&, int) { return Answer{201}; });
  const auto first = write("a.txt", "a");
  const auto second = write("sub/b.txt", "b");
  auto answer = [&](approvals::Decision decision) {
    std::lock_guard lock(page->mutex);
    page->answer = decision;
  };

  ASSERT_TRUE(plain(first, allowed.url("/in")));
  ASSERT_EQ(page->asked().size(), 1u);
  const auto question = page->asked()[0];
  EXPECT_EQ(question["action"], "upload");
  EXPECT_EQ(question["fileName"], "a.txt");
  EXPECT_EQ(question["destination"], allowed.url(""));
  std::vector<std::string> keys;
  for (auto& [key, value] : question.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "folderName", "folderPath", "action", "fileName", "destination"}));
  ASSERT_TRUE(plain(second, allowed.url("/another/path")));
  EXPECT_EQ(page->asked().size(), 1u) << "the same destination is remembered";

  answer(approvals::Decision::deny);
  for (auto stolen : {plain(second, elsewhere.url("/steal")), to_source(second, elsewhere.url("/steal"))}) {
    ASSERT_FALSE(stolen) << "sent to another destination unasked";
    EXPECT_EQ(stolen.error().sentence, "permission denied by user");
  }
  ASSERT_EQ(page->asked().size(), 3u);
  EXPECT_EQ(page->asked()[1]["destination"], elsewhere.url(""));
  EXPECT_EQ(page->asked()[2]["destination"], elsewhere.url(""));
  EXPECT_EQ(elsewhere.started(), 0);

  // "Always" covers its destination too, and leaves the folder's mode alone.
  answer(approvals::Decision::always);
  ASSERT_TRUE(to_source(second, elsewhere.url("/source")));
  ASSERT_TRUE(plain(first, elsewhere.url("/x")));
  EXPECT_EQ(page->asked().size(), 4u);
  EXPECT_EQ(store->list("chat")->at(0).approval_mode, folder_store::ApprovalMode::manual);

  // The same computer under another name, or another scheme, is another destination.
  answer(approvals::Decision::deny);
  auto port = allowed.url("").substr(allowed.url("").rfind(':'));
  EXPECT_FALSE(plain(first, "http://localhost" + port + "/in"));
  EXPECT_FALSE(plain(first, "https://127.0.0.1" + port + "/in"));
  ASSERT_EQ(page->asked().size(), 6u);
  EXPECT_EQ(page->asked()[4]["destination"], "http://localhost" + port);
  EXPECT_EQ(page->asked()[5]["destination"], "https://127.0.0.1" + port);
  EXPECT_EQ(allowed.started(), 2);
}

TEST_F(UploadTest, SizeLimitCountsWholeMegabytes) {
  auto limit = at("limit.bin");
  auto over = at("over.bin");
  {
    std::ofstream(limit) << "";
    std::ofstream(over) << "";
  }
  ASSERT_EQ(::truncate(limit.c_str(), 209'715'200), 0);
  ASSERT_EQ(::truncate(over.c_str(), 209'715'201), 0);
  auto accepted = run_task(runtime, checked_file(services, "chat", limit, "http://127.0.0.1:80"));
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->size, 209'715'200u);
  EXPECT_EQ(run_task(runtime, checked_file(services, "chat", over, "http://127.0.0.1:80")).error().sentence,
            "file is 200 MB; the upload limit is 200 MB");
}

TEST_F(UploadTest, AFileThatChangesWhileSentFailsInsteadOfSendingAWrongBody) {
  // Larger than what the sockets between client and server hold, so the change meets a transfer under way.
  const std::string content(32 << 20, 'a');
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    std::string answer;
  };
  const Case cases[] = {
      {"shrinks", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1000), 0); },
       "upload request failed: the file changed while it was being sent: it ended after "},
      {"grows", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; },
       "upload request failed: the file changed while it was being sent: it grew beyond the 33554432 bytes declared"},
      {"is rewritten in place",
       [&](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(33'000'000);
         f << "changed";
       },
       "upload request failed: the file changed while it was being sent"},
  };
  for (const auto& c : cases) {
    auto path = write("big.bin", content);
    UploadServer server([](const Seen&, int) { return Answer{201}; }, [&](const Seen&) { c.change(path); });
    auto result = to_source(path, server.url("/u"));
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().sentence.starts_with(c.answer)) << c.what << ": " << result.error();
    auto seen = server.seen(1);
    ASSERT_EQ(seen.size(), 1u) << c.what << ": not retried";
    EXPECT_FALSE(seen[0].body_complete) << c.what;
  }
}

TEST_F(UploadTest, AtMostSixSendAtOnce) {
  std::atomic<UploadServer*> shared{nullptr};
  UploadServer server([&](const Seen&, int) {
    // Hold each request until six are in progress, or until every upload has at least started.
    shared.load()->wait_for_busy(6, 7);
    return Answer{201};
  });
  shared = &server;
  auto file = write("a.txt", "a");
  std::vector<std::future<util::Expected<UploadResult>>> uploads;
  for (int i = 0; i < 7; ++i)
    uploads.push_back(start_task(runtime, upload_file(services, "chat", file, server.url("/u"), "text/plain", kQuick)));
  for (auto& u : uploads) {
    auto result = u.get();
    EXPECT_TRUE(result) << result.error();
  }
  EXPECT_EQ(server.most_at_once(), 6);
  EXPECT_EQ(server.started(), 7);
}

// The file swapped for a link that leads out of the folder, after the check or over and over while uploads
// run: an upload may fail, but never sends what lies outside. The outside file has the same size, so only
// the reading through the folder keeps it out.
TEST_F(UploadTest, AFileSwappedForALinkOutsideIsNeverSent) {
  UploadServer server([](const Seen&, int) { return Answer{201}; });
  auto secret = dir.write("outside/secret.txt", "SECRET").string();
  auto path = write("flip.txt", "inside");
  auto checked = run_task(runtime, checked_file(services, "chat", path, "http://127.0.0.1:80"));
  ASSERT_TRUE(checked) << checked.error();
  std::filesystem::remove(path);
  std::filesystem::create_symlink(secret, path);
  auto target = parse_target(server.url("/u")).value();
  auto sent =
      run_task(runtime, send(target, *checked, "text/plain", std::nullopt, std::nullopt, kQuick, services.log()));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().sentence, "access denied: '" + path + "' is not inside a folder attached to this chat");

  {
    test_support::Flipper flipper(path, secret, "inside");
    for (int i = 0; i < 60; ++i) {
      if (i % 2) {
        (void)to_source(path, server.url("/u"));
      } else {
        (void)plain(path, server.url("/u"));
      }
    }
  }
  const auto inside = util::crc32c("inside");
  for (const auto& seen : server.seen()) {
    if (seen.body_complete) {
      EXPECT_EQ(seen.body_crc, inside) << "only the inside content is ever sent";
    }
  }
  EXPECT_TRUE(plain(path, server.url("/u"))) << "once it stays a file, it is sent";
}

}  // namespace
}  // namespace local_files::upload
