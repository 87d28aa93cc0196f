// What the benches that set our time beside another program's share: running the peer as a whole
// process, and the fastest and median of alternating runs.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Took {
  double wall = 0;
  double cpu = 0;  // user and system time of the process and its threads
};

// Runs `argv` (searched on PATH) with standard input from `input` and standard output to `output`; its
// wall and CPU time in seconds. On a loaded machine the wall time also counts the waits for a core; the
// CPU time does not. Exits the bench when the program cannot run or fails.
inline Took run_measured(const std::vector<std::string>& argv, const std::string& input = "/dev/null",
                         const std::string& output = "/dev/null") {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror(args[0]);
    std::exit(1);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  const Took took{seconds_since(start), seconds(usage.ru_utime) + seconds(usage.ru_stime)};
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0]);
    std::exit(1);
  }
  return took;
}

// The same, its wall time alone.
inline double run(const std::vector<std::string>& argv, const std::string& input = "/dev/null",
                  const std::string& output = "/dev/null") {
  return run_measured(argv, input, output).wall;
}

struct Figures {
  double min = 0, median = 0;
};

inline Figures figures(std::vector<double> times) {
  std::ranges::sort(times);
  return {times.front(), times[times.size() / 2]};
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " (1 min), " + five + " (5 min)";
}

// "ours 0.123 s min 0.130 s median | unzip -p 0.050 s min 0.052 s median | ratio 2.50x median, 2.46x min"
inline void print_beside(const char* what, const char* peer, const Figures& ours, const Figures& theirs) {
  std::printf("%-28s ours %7.3f s min %7.3f s median | %s %7.3f s min %7.3f s median | ratio %.2fx median, %.2fx min\n",
              what, ours.min, ours.median, peer, theirs.min, theirs.median, ours.median / theirs.median,
              ours.min / theirs.min);
}

}  // namespace bench
