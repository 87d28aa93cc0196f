// Real processes for tests: one run to its end with its output captured, one run as another user of the
// machine, and one left running that inherits every descriptor the test process did not mark
// close-on-exec, as any library's way of starting a program would.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fd.h"

extern char** environ;

namespace test_support {

// Standard output of `argv` run to its end; empty when it could not be started.
inline std::string run_capture(const std::vector<std::string>& argv) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  platform::Fd read_end(ends[0]), write_end(ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (spawned != 0) return {};
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(read_end.get(), chunk, sizeof chunk)) > 0;)
    out.append(chunk, static_cast<std::size_t>(n));
  ::waitpid(pid, nullptr, 0);
  return out;
}

// The tests' stand-in programs are Python scripts, run by the system's own interpreter (one on a user's
// search path may not be open to another user).
inline constexpr const char* kPython = "/usr/bin/python3";

// Another user's programs can be started only by root, with setpriv.
inline bool can_run_as_nobody() {
  return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 && ::access(kPython, X_OK) == 0;
}

inline std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// A program that sleeps until the test ends it, started without closing anything.
class PlainChild {
 public:
  PlainChild() {
    char sleep[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {sleep, seconds, nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~PlainChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  PlainChild(const PlainChild&) = delete;
  PlainChild& operator=(const PlainChild&) = delete;

  pid_t pid() const { return pid_; }
  // What each of its descriptors names ("socket:[123]", a path, ...).
  std::vector<std::string> descriptors() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
      auto target = std::filesystem::read_symlink(entry.path(), error);
      if (!error) names.push_back(target.string());
    }
    return names;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace test_support
