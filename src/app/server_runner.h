// The development mode's web server: the hosted app's standalone build, run by `node` as a child of the
// program. The runner finds the build beside the program (or under the working folder), checks that the
// port is free, starts the server with the development environment, passes its output lines on, waits
// until the port answers and then keeps the server in ServerState. Its messages go to standard error, never to the
// log. The server is stopped when the program ends, however it ends, so that it never holds the port
// after us.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.h"
#include "platform/runtime.h"

namespace app::server_runner {

// A started child process. Dropping it stops the process (SIGTERM, then SIGKILL) and reaps it; a detached
// one runs on, and still ends when the program does.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  void detach() { pid_ = -1; }

 private:
  pid_t pid_;
};

// Made by start-up, which keeps it for as long as the program runs: the server lives as long as it.
struct ServerState {
  std::mutex mutex;
  std::optional<ChildProcess> child;  // none until the server answers
};

struct RunnerOptions {
  std::filesystem::path executable;  // the running program; empty reads /proc/self/exe
  std::chrono::steady_clock::duration ready_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration ready_pause = std::chrono::milliseconds(250);
  // Where the server's lines and the runner's messages go; each call is one whole line with its line break.
  std::function<void(std::string_view)> print_out;
  std::function<void(std::string_view)> print_err;
  // Lines longer than this are passed on in pieces, so a server that never ends a line cannot fill memory.
  std::size_t max_line = 1 << 20;
};

inline constexpr std::string_view kStandaloneRoot = "resources/server/standalone";

// "resources/server/standalone" beside the program, else under the working folder (kept relative), else
// "Could not find the standalone server directory".
std::expected<std::filesystem::path, std::string> find_standalone_root(const std::filesystem::path& executable = {});

// True when a listening socket could be bound to host:port; it is closed again at once.
bool is_port_free(const std::string& host, std::uint16_t port);

// Returns once host:port accepts a connection; fails with the readiness message after the limit.
platform::Task<std::expected<void, std::string>> wait_for_ready(std::string host, std::uint16_t port,
                                                                 std::chrono::steady_clock::duration limit,
                                                                 std::chrono::steady_clock::duration pause);

// The task body. Puts the server into `state` once it answers; prints "embedded server failed to start: {}"
// on any failure.
platform::Task<void> start_server(std::shared_ptr<ServerState> state, config::EmbeddedConfig config,
                                  RunnerOptions options = {});

}  // namespace app::server_runner
