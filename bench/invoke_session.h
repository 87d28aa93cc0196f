// Our side of a bench as the program runs: a fresh dalmet-invoke, the test driver that makes the same
// start-up calls as the desktop program and runs the real dispatcher on a headless shell, with data,
// cache and log of its own, answering the requests written to its standard input.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

// The command line every bench starts dalmet-invoke with: the folder store, the cache and the log under
// `base` (a folder attached in base/data is the one the requests name), approval questions answered
// "allow" as a user at the window would.
inline std::vector<std::string> invoke_command(const std::string& invoke, const std::filesystem::path& base) {
  return {invoke,
          "--data-dir",
          (base / "data").string(),
          "--cache-dir",
          (base / "cache").string(),
          "--log-file",
          (base / "log.txt").string(),
          "--approve",
          "allow"};
}

// A request line as the test driver reads it; with `wait` false the driver reads on without waiting for
// its answer.
inline std::string request_line(int id, std::string_view command, std::string_view args_json, bool wait = true) {
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":")";
  line.append(command).append(R"(","args":)").append(args_json);
  if (!wait) line.append(R"(,"wait":false)");
  return line.append("}\n");
}

// What a bench that runs dalmet-invoke takes on its command line:
//   --rounds N        rounds, each running every side once, in an order that turns by one each round
//   --keep DIR        the generated input is written to DIR once and reused by later runs
//   --beside INVOKE   another build of dalmet-invoke (say, of the last release) runs in the same rounds, so
//                     that old and new meet the same load (may be given more than once)
struct RoundOptions {
  int rounds = 5;
  std::optional<std::filesystem::path> keep;
  std::vector<std::string> beside;
};

inline RoundOptions parse_round_options(int argc, char** argv, int rounds) {
  RoundOptions options;
  options.rounds = rounds;
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    if (i + 1 >= argc || (option != "--rounds" && option != "--keep" && option != "--beside")) {
      std::fprintf(stderr, "usage: %s [--rounds N] [--keep DIR] [--beside OTHER_DALMET_INVOKE]...\n", argv[0]);
      std::exit(2);
    }
    const char* value = argv[++i];
    if (option == "--rounds") options.rounds = std::max(1, std::atoi(value));
    else if (option == "--keep")
      options.keep = value;
    else
      options.beside.push_back(value);
  }
  return options;
}

// One dalmet-invoke process: requests written to its standard input as they are asked for, its answers read
// with the moment each arrived. Killed when it goes unless it was finished (a command still running ends
// with it).
class InvokeSession {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InvokeSession(const std::vector<std::string>& argv) {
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
    started_ = Clock::now();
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
  ~InvokeSession() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  InvokeSession(const InvokeSession&) = delete;
  InvokeSession& operator=(const InvokeSession&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  // Sends a request with the next id (without waiting for the answers of those before it when `wait` is
  // false) and answers the id and the moment it was sent.
  std::pair<int, Clock::time_point> send(std::string_view command, std::string_view args_json, bool wait = false) {
    int id = next_id_++;
    auto line = request_line(id, command, args_json, wait);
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
    std::string text;  // the line as the driver wrote it: {"id":ID,"ok":...} or {"id":ID,"error":...}

    nlohmann::json line() const { return nlohmann::json::parse(text, nullptr, false); }
  };

  // Waits for the answer to `id`; the other answers that arrive meanwhile are kept. Each answer is handed
  // out once.
  Answer answer(int id) {
    for (;;) {
      if (auto found = answers_.extract(id)) return std::move(found.mapped());
      read_some();
    }
  }

  // The answer to `id` when it has arrived by now.
  std::optional<Answer> arrived(int id) {
    answered_by_now();
    if (auto found = answers_.extract(id)) return std::move(found.mapped());
    return std::nullopt;
  }

  // The answers that have arrived by now and are not yet handed out, without waiting.
  std::size_t answered_by_now() {
    for (pollfd ready{out_, POLLIN, 0}; ::poll(&ready, 1, 0) == 1;) read_some();
    return answers_.size();
  }

  // A figure of /proc/PID/status ("VmRSS:", "VmHWM:") in megabytes.
  double status_megabytes(std::string_view field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
    }
    return 0;
  }
  double resident_megabytes() const { return status_megabytes("VmRSS:"); }
  double peak_megabytes() const { return status_megabytes("VmHWM:"); }

  // Ends its standard input, as the end of a script does, and waits for the process to exit: its user and
  // system time, all threads, in seconds. Exits the bench when the process failed.
  double finish() {
    ::close(in_);
    in_ = -1;
    int status = 0;
    struct rusage usage {};
    ::wait4(pid_, &status, 0, &usage);
    pid_ = 0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "dalmet-invoke ended with status %d\n", status);
      std::exit(1);
    }
    auto seconds = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    waits_ = usage.ru_nvcsw;
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  // Once finished: how many times a thread of the process gave up its core to wait (a lock, a file, a pipe).
  long waits() const { return waits_; }

 private:
  long waits_ = 0;
  void read_some() {
    char buffer[1 << 16];
    auto n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) {
      std::fprintf(stderr, "dalmet-invoke ended early\n");
      std::exit(1);
    }
    auto now = Clock::now();
    // A line of many megabytes comes in many reads: only what is new is searched for its end.
    auto searched = pending_.size();
    pending_.append(buffer, static_cast<std::size_t>(n));
    std::size_t begin = 0;
    for (std::size_t end; (end = pending_.find('\n', searched)) != std::string::npos; begin = searched = end + 1) {
      std::string_view line(pending_.data() + begin, end - begin);
      // The driver writes the id first in every answer; events and dialogs have none.
      constexpr std::string_view kHead = R"({"id":)";
      int id = 0;
      if (line.starts_with(kHead) &&
          std::from_chars(line.data() + kHead.size(), line.data() + line.size(), id).ec == std::errc()) {
        answers_[id] = Answer{now, std::string(line)};
      }
    }
    pending_.erase(0, begin);
  }

  pid_t pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  int next_id_ = 1;
  Clock::time_point started_;
  std::string pending_;
  std::map<int, Answer> answers_;
};

}  // namespace bench
