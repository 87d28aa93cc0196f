// Whether the program keeps answering while strangers and outsized inputs press on it. Each row prints the
// figure under load beside the same figure unloaded, and the machine's load average.
//
//   answering_bench [SECONDS]   SECONDS: how long the connection flood runs (default 60)
//
// Everything it connects to is the bench's own program on 127.0.0.1; every loop is bounded.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "bench/peer_timing.h"
#include "platform/headless_shell.h"
#include "tests/support/raw_ws_client.h"
#include "util/json_text.h"
#include "util/log.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::RawClient;

namespace {

double load_average() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

long resident_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}

// The highest resident memory from now on, over what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
long peak_growth_kib(long resident_before) { return resident_kib("VmHWM:") - resident_before; }

// The program as it starts, its bridge listening, its log in `root`.
struct Program {
  explicit Program(const fs::path& root) : log(root / "log"), runtime(2, 4, log), shell(runtime, {}) {
    log.start();
    app::SetupConfig config;
    config.dirs.data = root / "app-data";
    config.dirs.cache = root / "app-cache";
    shell.run_on_main_and_wait([&] { commands = app::setup(shell, config); });
    for (int i = 0; i < 1000 && !commands->services().bridge->current(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto bridge = commands->services().bridge->current();
    if (!bridge) {
      std::fprintf(stderr, "the bridge did not start\n");
      std::exit(1);
    }
    port = bridge->port;
    token = bridge->token;
  }
  ~Program() { runtime.stop(); }

  std::string auth_request() const { return R"({"id":"a","method":"auth","params":{"token":")" + token + R"("}})"; }

  // Whether a new connection authenticates, and how long it took.
  std::pair<bool, double> authenticate() const {
    auto start = Clock::now();
    RawClient client(port);
    bool ok = client.handshake() && client.call(auth_request()) == R"({"id":"a","result":{"authenticated":true}})";
    return {ok, bench::seconds_since(start)};
  }

  util::Log log;
  platform::Runtime runtime;
  platform::HeadlessShell shell;
  std::shared_ptr<const app::Commands> commands;
  std::uint16_t port = 0;
  std::string token;
};

// Strangers without the token keeping `count` connections open, each renewed in turn, one every `pace`,
// until told to stop (a minute at most).
class Strangers {
 public:
  Strangers(std::uint16_t port, std::size_t count, std::chrono::milliseconds pace) {
    thread_ = std::thread([this, port, count, pace] {
      std::vector<std::unique_ptr<RawClient>> held;
      for (auto until = Clock::now() + std::chrono::minutes(1); !stop_ && Clock::now() < until;) {
        auto client = std::make_unique<RawClient>(port);
        if (client->handshake()) ++opened_;
        held.push_back(std::move(client));
        if (held.size() > count) held.erase(held.begin());
        std::this_thread::sleep_for(pace);
      }
    });
  }
  ~Strangers() {
    stop_ = true;
    thread_.join();
  }
  std::size_t opened() const { return opened_; }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> opened_ = 0;
  std::thread thread_;
};

struct Authentications {
  int succeeded = 0;
  double median = 0;
};

Authentications authenticate_times(const Program& program, int times) {
  Authentications out;
  std::vector<double> took;
  for (int i = 0; i < times; ++i) {
    auto [ok, seconds] = program.authenticate();
    out.succeeded += ok;
    took.push_back(seconds);
  }
  std::sort(took.begin(), took.end());
  out.median = took[took.size() / 2];
  return out;
}

void authentication_while_strangers_renew(const fs::path& root) {
  Program program(root / "auth");
  auto unloaded = authenticate_times(program, 20);
  Authentications loaded;
  std::size_t opened = 0;
  {
    Strangers strangers(program.port, 64, std::chrono::milliseconds(5));
    for (int i = 0; i < 1000 && strangers.opened() < 128; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    loaded = authenticate_times(program, 20);
    opened = strangers.opened();
  }
  std::printf("%-62s %6d/20 (median %.2f ms)   unloaded %d/20 (median %.2f ms)   [%zu stranger connections]\n",
              "authentications while 64 strangers renew", loaded.succeeded, loaded.median * 1e3, unloaded.succeeded,
              unloaded.median * 1e3, opened);
}

// Connections opened and dropped as fast as one thread can, for `seconds`; the log's growth per minute.
void log_under_a_connection_flood(const fs::path& root, int seconds) {
  Program program(root / "flood");
  auto bytes = [&] {
    std::error_code error;
    auto size = [&](const fs::path& p) { return fs::exists(p, error) ? fs::file_size(p, error) : 0; };
    return size(program.log.path()) + size(program.log.older_path());
  };
  // Unloaded: the page's own use, one connection that authenticates and asks a few things each second.
  auto before = bytes();
  auto start = Clock::now();
  for (int i = 0; i < seconds && i < 10; ++i) {
    program.authenticate();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  double unloaded = static_cast<double>(bytes() - before) / bench::seconds_since(start) * 60;
  before = bytes();
  start = Clock::now();
  std::size_t connections = 0;
  while (bench::seconds_since(start) < seconds) {
    RawClient client(program.port);
    client.handshake();
    ++connections;
  }
  double elapsed = bench::seconds_since(start);
  double flooded = static_cast<double>(bytes() - before) / elapsed * 60;
  std::printf("%-62s %8.0f B/min   unloaded %6.0f B/min   [%zu connections in %.0f s]\n",
              "log growth under a connection flood", flooded, unloaded, connections, elapsed);
}

// {"k":1,"k":{"k":1,"k":{...}}}: a key repeated at every level; beside it the same text with no repeat.
std::string nested(std::size_t bytes, bool repeated) {
  std::string text;
  std::size_t levels = bytes / 12;
  for (std::size_t i = 0; i < levels; ++i) text += repeated ? R"({"k":1,"k":)" : R"({"j":1,"k":)";
  text += "0";
  text.append(levels, '}');
  return text;
}

void repeated_key_text() {
  for (bool repeated : {false, true}) {
    auto text = nested(66 * 1024, repeated);
    reset_peak();
    auto resident = resident_kib("VmRSS:");
    auto start = Clock::now();
    auto parsed = util::parse_json(text);
    double took = bench::seconds_since(start);
    auto growth = peak_growth_kib(resident);
    std::printf(
        "%-62s %8.3f ms %8ld KiB at the peak  (%zu repeats)\n",
        repeated ? "66 KB of nested objects, a key repeated at every level" : "  unloaded: the same nesting, no repeat",
        took * 1e3, growth, parsed ? parsed->repeated.size() : 0);
  }
}

// The same texts as the parameters of a request through the bridge, after the token.
void repeated_key_through_the_bridge(const fs::path& root) {
  Program program(root / "repeats");
  RawClient client(program.port);
  if (!client.handshake() || !client.call(program.auth_request())) return;
  for (bool repeated : {false, true}) {
    auto request = R"({"id":"r","method":"list_dir","params":)" + nested(66 * 1024, repeated) + "}";
    reset_peak();
    auto resident = resident_kib("VmRSS:");
    auto start = Clock::now();
    auto answer = client.call(request);
    double took = bench::seconds_since(start);
    auto growth = peak_growth_kib(resident);
    std::printf(
        "%-62s %8.3f ms %8ld KiB at the peak  (%s)\n",
        repeated ? "the same through the bridge" : "  unloaded: the same nesting, no repeat, through the bridge",
        took * 1e3, growth, answer ? answer->substr(0, 60).c_str() : "no answer");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  if (seconds <= 0) seconds = 60;
  auto root = fs::temp_directory_path() / ("answering-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::printf("load average at start: %.2f on %u cores\n", load_average(), std::thread::hardware_concurrency());
  repeated_key_text();
  repeated_key_through_the_bridge(root);
  authentication_while_strangers_renew(root);
  log_under_a_connection_flood(root, seconds);
  std::printf("load average at end: %.2f\n", load_average());
  fs::remove_all(root);
}
