// Whether the program keeps answering while it is loaded or handed something huge: each figure beside the
// same work unloaded, both through dalmet-invoke (the real dispatcher on a headless shell). Each loaded
// figure should be close to its unloaded one.
//  - a listing of ten entries while 16 recognitions of noise images run and wait, beside the listing alone;
//  - the answer to an 8 MB SQL text (an IN list), beside a small query, with the process's peak memory.
// Run it by hand: build/bench/answering_bench [folder] [runs] [noise side in pixels]
// The data is generated into a folder outside the repository (a temporary folder by default). Prints its
// figures and the machine's load; no thresholds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/peer_timing.h"
#include "local_files/folder_store.h"
#include "tests/support/text_image.h"
#include "util/json_text.h"
#include "util/json_writer.h"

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

// One dalmet-invoke process: requests written to its standard input as they are asked for, its answers read
// with the moment each arrived. Killed when it goes (a recognition still running ends with it).
class Session {
 public:
  explicit Session(const std::vector<std::string>& argv) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      std::perror("pipe");
      std::exit(1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      std::perror(args[0]);
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~Session() {
    ::close(in_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  pid_t pid() const { return pid_; }

  // Sends a request with the next id (without waiting for the answers of those before it when `wait` is
  // false) and answers the id and the moment it was sent.
  std::pair<int, Clock::time_point> send(const std::string& command, const std::string& args_json, bool wait = false) {
    int id = next_id_++;
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + command + R"(","args":)" + args_json +
                       (wait ? "" : R"(,"wait":false)") + "}\n";
    auto sent = Clock::now();
    for (std::size_t at = 0; at < line.size();) {
      auto n = ::write(in_, line.data() + at, line.size() - at);
      if (n <= 0) {
        std::perror("write to dalmet-invoke");
        std::exit(1);
      }
      at += static_cast<std::size_t>(n);
    }
    return {id, sent};
  }

  struct Answer {
    Clock::time_point at;
    nlohmann::json line;
  };

  // Waits for the answer to `id`; the other answers that arrive meanwhile are kept.
  Answer answer(int id) {
    for (;;) {
      if (auto found = answers_.find(id); found != answers_.end()) return found->second;
      read_some();
    }
  }

  // The answer to `id` when it has arrived by now.
  std::optional<Answer> arrived(int id) {
    answered_by_now();
    if (auto found = answers_.find(id); found != answers_.end()) return found->second;
    return std::nullopt;
  }

  // The answers that have arrived by now, without waiting.
  std::size_t answered_by_now() {
    for (pollfd ready{out_, POLLIN, 0}; ::poll(&ready, 1, 0) == 1;) read_some();
    return answers_.size();
  }

  // The process's largest resident memory so far, in megabytes.
  double peak_megabytes() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }

 private:
  void read_some() {
    char buffer[1 << 16];
    auto n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      std::fprintf(stderr, "dalmet-invoke ended early\n");
      std::exit(1);
    }
    auto now = Clock::now();
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1)) {
      auto line = nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
      if (line.is_object() && line.contains("id") && line["id"].is_number_integer()) {
        const int id = line["id"].get<int>();
        answers_[id] = Answer{now, std::move(line)};
      }
    }
  }

  pid_t pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  int next_id_ = 1;
  std::string pending_;
  std::map<int, Answer> answers_;
};

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// How long `command` takes to be answered, `runs` times in one session.
std::vector<double> answer_times(Session& session, const std::string& command, const std::string& args, int runs) {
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
  std::string scope = R"("scope":"bench")";
};

void listing_while_recognizing(const Bench& b) {
  auto noise = b.folder / "noise.png";
  std::ofstream(noise, std::ios::binary) << test_support::noise_png(b.noise_side, b.noise_side);
  const std::string listing = "{" + b.scope + R"(,"path":)" + json_quoted((b.folder / "ten").string()) + "}";

  Session idle(b.invoke);
  answer_times(idle, "cmd_list_dir", listing, 1);  // the first call opens the store
  auto unloaded = answer_times(idle, "cmd_list_dir", listing, b.runs);

  Session busy(b.invoke);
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
      if (answer->line.contains("error")) ++failed, failure = brief(answer->line);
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
      Session session(b.invoke);
      answer_times(session, "cmd_local_query", small, 1);  // the chat's catalog and engine are made
      unloaded.push_back(answer_times(session, "cmd_local_query", small, 1).front());
      small_peak = std::max(small_peak, session.peak_megabytes());
    }
    Session session(b.invoke);
    answer_times(session, "cmd_local_query", small, 1);
    auto [id, sent] = session.send("cmd_local_query", large);
    auto answer = session.answer(id);
    loaded.push_back(seconds_between(sent, answer.at));
    large_peak = std::max(large_peak, session.peak_megabytes());
    answered = brief(answer.line);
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

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Bench b;
  b.base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "dalmet-answering-bench";
  if (argc > 2) b.runs = std::max(1, std::atoi(argv[2]));
  if (argc > 3) b.noise_side = std::max(100, std::atoi(argv[3]));
  fs::remove_all(b.base);
  b.folder = b.base / "folder";
  fs::create_directories(b.folder / "ten");
  for (int i = 0; i < 10; ++i) std::ofstream(b.folder / "ten" / ("file-" + std::to_string(i) + ".txt")) << i;
  {
    auto store = folder_store::FolderStore::open(b.base / "data").value();
    auto attached = store->attach("bench", b.folder.string()).value();
    (void)store->set_approval("bench", attached.id, folder_store::ApprovalMode::automatic);
  }
  b.invoke = {DALMET_INVOKE,
              "--data-dir",
              (b.base / "data").string(),
              "--cache-dir",
              (b.base / "cache").string(),
              "--log-file",
              (b.base / "log.txt").string()};
  std::printf("load average before: %s; %d runs of each\n", bench::load_average().c_str(), b.runs);
  listing_while_recognizing(b);
  refusing_a_large_query(b);
  std::printf("load average after: %s\n", bench::load_average().c_str());
  fs::remove_all(b.base);
}
