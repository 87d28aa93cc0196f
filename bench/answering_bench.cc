// Whether the program keeps answering while it is loaded or handed something huge: each figure beside the
// same work unloaded, both through dalmet-invoke (the real dispatcher on a headless shell). Each loaded
// figure should be close to its unloaded one.
//  - a listing of ten entries while 16 recognitions of noise images run and wait, beside the listing alone;
//  - the answer to an 8 MB SQL text (an IN list), beside a small query, with the process's peak memory;
//  - 66 KB of nested objects with a key repeated at every level, through the test driver and through the
//    bridge, beside the same nesting with no repeat: time and peak memory;
//  - authenticating at the bridge while strangers keep 64 connections open and renew them, beside no stranger
//    (the bridge runs in this process, every connection to 127.0.0.1);
//  - the log's growth per minute under a flood of connections, beside a page's own use.
// Run it by hand: build/bench/answering_bench [folder] [runs] [noise side in pixels] [flood seconds]
// The data is generated into a folder outside the repository (a temporary folder by default). Prints its
// figures and the machine's load; no thresholds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "bench/invoke_session.h"
#include "bench/peer_timing.h"
#include "local_files/folder_store.h"
#include "platform/headless_shell.h"
#include "tests/support/raw_ws_client.h"
#include "tests/support/text_image.h"
#include "util/json_text.h"
#include "util/json_writer.h"
#include "util/log.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRecognitions = 16;
constexpr std::size_t kLargeQueryBytes = 8u << 20;

std::string json_quoted(const std::string& text) {
  std::string out;
  util::append_json_string(out, text);
  return out;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// How long `command` takes to be answered, `runs` times in one session.
std::vector<double> answer_times(bench::InvokeSession& session, const std::string& command, const std::string& args,
                                 int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto [id, sent] = session.send(command, args);
    times.push_back(seconds_between(sent, session.answer(id).at));
  }
  return times;
}

std::string brief(const nlohmann::json& answer) {
  auto text = answer.contains("error") ? "error: " + answer["error"].get<std::string>() : std::string("ok");
  return text.size() > 120 ? text.substr(0, 117) + "..." : text;
}

struct Bench {
  fs::path base;
  fs::path folder;  // attached to the chat "bench", approvals automatic
  std::vector<std::string> invoke;
  int runs = 7;
  int noise_side = 10000;
  int flood_seconds = 60;
  std::string scope = R"("scope":"bench")";
};

void listing_while_recognizing(const Bench& b) {
  auto noise = b.folder / "noise.png";
  std::ofstream(noise, std::ios::binary) << test_support::noise_png(b.noise_side, b.noise_side);
  const std::string listing = "{" + b.scope + R"(,"path":)" + json_quoted((b.folder / "ten").string()) + "}";

  bench::InvokeSession idle(b.invoke);
  answer_times(idle, "cmd_list_dir", listing, 1);  // the first call opens the store
  auto unloaded = answer_times(idle, "cmd_list_dir", listing, b.runs);

  bench::InvokeSession busy(b.invoke);
  answer_times(busy, "cmd_list_dir", listing, 1);
  const std::string image = "{" + b.scope + R"(,"path":)" + json_quoted(noise.string()) + "}";
  std::vector<int> recognitions;
  for (int i = 0; i < kRecognitions; ++i) recognitions.push_back(busy.send("cmd_recognize_text", image).first);
  std::vector<double> loaded;
  for (int i = 0; i < b.runs; ++i) {
    auto [id, sent] = busy.send("cmd_list_dir", listing);
    loaded.push_back(seconds_between(sent, busy.answer(id).at));
  }
  busy.answered_by_now();
  std::size_t finished = 0, failed = 0;
  std::string failure;
  for (int id : recognitions) {
    if (auto answer = busy.arrived(id)) {
      ++finished;
      if (answer->line().contains("error")) ++failed, failure = brief(answer->line());
    }
  }
  char what[96];
  std::snprintf(what, sizeof what, "listing, %d recognitions", kRecognitions);
  bench::print_beside(what, "unloaded", bench::figures(loaded), bench::figures(unloaded));
  std::printf(
      "  recognitions answered by the last listing: %zu of %d, %zu of them failures%s%s (noise %d x %d pixels)\n",
      finished, kRecognitions, failed, failed ? ", the last: " : "", failure.c_str(), b.noise_side, b.noise_side);
}

void refusing_a_large_query(const Bench& b) {
  std::string sql = "SELECT 1 WHERE 1 IN (";
  for (int n = 0; sql.size() < kLargeQueryBytes; ++n) sql += std::to_string(n) + ",";
  sql.back() = ')';
  const std::string large = "{" + b.scope + R"(,"sql":)" + json_quoted(sql) + "}";
  const std::string small = "{" + b.scope + R"(,"sql":"SELECT 1")" + "}";

  std::vector<double> unloaded, loaded;
  double small_peak = 0, large_peak = 0;
  std::string answered;
  for (int i = 0; i < b.runs; ++i) {
    {
      bench::InvokeSession session(b.invoke);
      answer_times(session, "cmd_local_query", small, 1);  // the chat's catalog and engine are made
      unloaded.push_back(answer_times(session, "cmd_local_query", small, 1).front());
      small_peak = std::max(small_peak, session.peak_megabytes());
    }
    bench::InvokeSession session(b.invoke);
    answer_times(session, "cmd_local_query", small, 1);
    auto [id, sent] = session.send("cmd_local_query", large);
    auto answer = session.answer(id);
    loaded.push_back(seconds_between(sent, answer.at));
    large_peak = std::max(large_peak, session.peak_megabytes());
    answered = brief(answer.line());
  }
  // What any road into the program pays before a command sees its arguments: reading the request's JSON.
  const std::string request = R"({"id":1,"cmd":"cmd_local_query","args":)" + large + "}";
  std::vector<double> reading;
  for (int i = 0; i < b.runs; ++i) {
    auto start = Clock::now();
    auto parsed = util::parse_json(request);
    reading.push_back(seconds_between(start, Clock::now()));
    if (!parsed) std::fprintf(stderr, "the request is no JSON: %s\n", parsed.error().sentence.c_str());
  }
  bench::print_beside("8 MB SQL text", "SELECT 1", bench::figures(loaded), bench::figures(unloaded));
  std::printf(
      "  of which reading the request's JSON text in this process: %.3f s median; peak memory: %.0f MB with the "
      "8 MB text, %.0f MB with SELECT 1; answer: %s\n",
      bench::figures(reading).median, large_peak, small_peak, answered.c_str());
}

// ---- the bridge and the log -------------------------------------------------------------------------------

// {"k":1,"k":{"k":1,"k":{...}}} of about `bytes`: a key repeated at every level; or, beside it, the same
// nesting with no key repeated.
std::string nested(std::size_t bytes, bool repeated) {
  std::string text;
  const std::size_t levels = bytes / 12;
  for (std::size_t i = 0; i < levels; ++i) text += repeated ? R"({"k":1,"k":)" : R"({"j":1,"k":)";
  text += "0";
  text.append(levels, '}');
  return text;
}

constexpr std::size_t kNestedBytes = 66 * 1024;

// The 66 KB text as a command's arguments through the test driver, beside the same nesting with no repeat.
void repeated_keys_through_the_driver(const Bench& b) {
  std::vector<double> loaded, unloaded;
  double loaded_peak = 0, unloaded_peak = 0;
  for (bool repeated : {false, true}) {
    for (int i = 0; i < b.runs; ++i) {
      bench::InvokeSession session(b.invoke);
      answer_times(session, "cmd_list_attached", "{" + b.scope + "}", 1);
      auto took = answer_times(session, "cmd_list_dir", nested(kNestedBytes, repeated), 1).front();
      (repeated ? loaded : unloaded).push_back(took);
      auto& peak = repeated ? loaded_peak : unloaded_peak;
      peak = std::max(peak, session.peak_megabytes());
    }
  }
  bench::print_beside("66 KB, a key repeated", "no repeat", bench::figures(loaded), bench::figures(unloaded));
  std::printf("  through the test driver; peak memory: %.0f MB with the repeats, %.0f MB without\n", loaded_peak,
              unloaded_peak);
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
  }
  return -1;
}

// The highest resident memory from now on starts from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The program as it starts, in this process, its bridge listening and its log in `root`.
struct Program {
  explicit Program(const fs::path& root) : log(root / "log"), runtime(2, 4, log), shell(runtime, {}) {
    log.start();
    app::SetupConfig config;
    config.dirs.data = root / "data";
    config.dirs.cache = root / "cache";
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

  // Whether a new connection authenticates, and in how many seconds.
  std::pair<bool, double> authenticate() const {
    auto start = Clock::now();
    test_support::RawClient client(port);
    bool ok = client.handshake() && client.call(auth_request()) == R"({"id":"a","result":{"authenticated":true}})";
    return {ok, bench::seconds_since(start)};
  }

  // The log's two files together, in bytes.
  std::uintmax_t log_bytes() const {
    std::error_code error;
    auto size = [&](const fs::path& p) -> std::uintmax_t { return fs::exists(p, error) ? fs::file_size(p, error) : 0; };
    return size(log.path()) + size(log.older_path());
  }

  util::Log log;
  platform::Runtime runtime;
  platform::HeadlessShell shell;
  std::shared_ptr<const app::Commands> commands;
  std::uint16_t port = 0;
  std::string token;
};

// The same texts as a request's parameters through the bridge, after the token, in this process.
void repeated_keys_through_the_bridge(const Bench& b) {
  Program program(b.base / "repeats");
  test_support::RawClient client(program.port);
  if (!client.handshake() || !client.call(program.auth_request())) return;
  for (bool repeated : {true, false}) {
    auto request = R"({"id":"r","method":"list_dir","params":)" + nested(kNestedBytes, repeated) + "}";
    reset_peak();
    auto resident = status_kib("VmRSS:");
    auto start = Clock::now();
    auto answer = client.call(request).value_or("no answer");
    double took = bench::seconds_since(start);
    std::printf("  through the bridge, %s: %.3f s, %ld KiB more at the peak; answer: %.80s\n",
                repeated ? "a key repeated" : "no repeat", took, status_kib("VmHWM:") - resident, answer.c_str());
  }
}

// Strangers without the token keeping `count` connections open, the oldest renewed every `pace`, until
// they are dropped (a minute at most).
class Strangers {
 public:
  Strangers(std::uint16_t port, std::size_t count, std::chrono::milliseconds pace) {
    thread_ = std::thread([this, port, count, pace] {
      std::vector<std::unique_ptr<test_support::RawClient>> held;
      for (auto until = Clock::now() + std::chrono::minutes(1); !stop_ && Clock::now() < until;) {
        auto client = std::make_unique<test_support::RawClient>(port);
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
  Strangers(const Strangers&) = delete;
  Strangers& operator=(const Strangers&) = delete;
  std::size_t opened() const { return opened_; }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> opened_ = 0;
  std::thread thread_;
};

// Of 20 new connections, how many authenticate, and their times.
std::pair<int, std::vector<double>> authenticate_20(const Program& program) {
  int succeeded = 0;
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    auto [ok, seconds] = program.authenticate();
    succeeded += ok;
    times.push_back(seconds);
  }
  return {succeeded, times};
}

void authentication_while_strangers_renew(const Bench& b) {
  Program program(b.base / "strangers");
  auto [unloaded_ok, unloaded] = authenticate_20(program);
  std::pair<int, std::vector<double>> loaded;
  std::size_t opened = 0;
  {
    Strangers strangers(program.port, 64, std::chrono::milliseconds(5));
    for (int i = 0; i < 1000 && strangers.opened() < 128; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    loaded = authenticate_20(program);
    opened = strangers.opened();
  }
  bench::print_beside("authenticating, 64 strangers", "no stranger", bench::figures(loaded.second),
                      bench::figures(unloaded));
  std::printf("  authenticated %d of 20 while 64 strangers renew (%zu stranger connections), %d of 20 without\n",
              loaded.first, opened, unloaded_ok);
}

// Connections opened and dropped as fast as one thread can for `seconds`, beside a page's own use (one
// connection a second that shows the token): the log's growth per minute.
void log_under_a_connection_flood(const Bench& b) {
  Program program(b.base / "flood");
  auto before = program.log_bytes();
  auto start = Clock::now();
  for (int i = 0; i < std::min(b.flood_seconds, 10); ++i) {
    program.authenticate();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  double unloaded = static_cast<double>(program.log_bytes() - before) / bench::seconds_since(start) * 60;
  before = program.log_bytes();
  start = Clock::now();
  std::size_t connections = 0;
  while (bench::seconds_since(start) < b.flood_seconds) {
    test_support::RawClient client(program.port);
    client.handshake();
    ++connections;
  }
  double elapsed = bench::seconds_since(start);
  double flooded = static_cast<double>(program.log_bytes() - before) / elapsed * 60;
  std::printf("%-28s %.0f bytes a minute (%zu connections in %.0f s) | a page's own use %.0f bytes a minute\n",
              "log under a connection flood", flooded, connections, elapsed, unloaded);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Bench b;
  b.base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "dalmet-answering-bench";
  if (argc > 2) b.runs = std::max(1, std::atoi(argv[2]));
  if (argc > 3) b.noise_side = std::max(100, std::atoi(argv[3]));
  if (argc > 4) b.flood_seconds = std::max(1, std::atoi(argv[4]));
  fs::remove_all(b.base);
  b.folder = b.base / "folder";
  fs::create_directories(b.folder / "ten");
  for (int i = 0; i < 10; ++i) std::ofstream(b.folder / "ten" / ("file-" + std::to_string(i) + ".txt")) << i;
  {
    auto store = local_files::folder_store::FolderStore::open(b.base / "data").value();
    auto attached = store->attach("bench", b.folder.string()).value();
    (void)store->set_approval("bench", attached.id, local_files::folder_store::ApprovalMode::automatic);
  }
  b.invoke = bench::invoke_command(DALMET_INVOKE, b.base);
  std::printf("load average before: %s; %d runs of each\n", bench::load_average().c_str(), b.runs);
  listing_while_recognizing(b);
  refusing_a_large_query(b);
  repeated_keys_through_the_driver(b);
  repeated_keys_through_the_bridge(b);
  authentication_while_strangers_renew(b);
  log_under_a_connection_flood(b);
  std::printf("load average after: %s\n", bench::load_average().c_str());
  fs::remove_all(b.base);
}
