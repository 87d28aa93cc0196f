// The development mode's web server: the hosted app's standalone build, run by `node` as a child of the
// program. The runner finds the build beside the program (or under the working folder), checks that the
// port is free, starts the server with the development environment, passes its output lines on, waits
// until the port answers and then keeps the server in ServerState. Its messages go to standard error, never to the
// log. The server is stopped when the program ends, however it ends, so that it never holds the port
// after us.
//
// The window loads the app, and so hands its page the bridge's address and token, only from a server
// that is the child started here: the port must be free on every address that the host name stands for
// (for "localhost" both loopback addresses, which the web view tries whatever the hosts file says), and
// the listener that answers must be one of the child's own sockets. The addresses the child does not
// listen on are then held bound, so that no other program can start listening there later.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "platform/fd.h"
#include "platform/runtime.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/thread_annotations.h"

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
  util::Mutex mutex;
  std::optional<ChildProcess> child GUARDED_BY(mutex);  // none until the server answers
  std::vector<platform::Fd> held GUARDED_BY(mutex);     // the server's addresses it does not listen on, bound by us
};

struct RunnerOptions {
  std::filesystem::path executable;  // the running program; empty reads /proc/self/exe
  std::chrono::steady_clock::duration ready_limit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration ready_pause = std::chrono::milliseconds(250);
  const util::Clock* clock = &util::system_clock();  // measures `ready_limit`
  // Where the server's lines and the runner's messages go; each call is one whole line with its line break.
  std::function<void(std::string_view)> print_out;
  std::function<void(std::string_view)> print_err;
  // Lines longer than this are passed on in pieces, so a server that never ends a line cannot fill memory.
  std::size_t max_line = 1 << 20;
  // Called once the server answers as the child started here; the window loads the app only then.
  std::function<void()> on_ready;
};

inline constexpr std::string_view kStandaloneRoot = "resources/server/standalone";

// "resources/server/standalone" beside the program, else under the working folder (kept relative), else
// "Could not find the standalone server directory".
util::Expected<std::filesystem::path> find_standalone_root(const std::filesystem::path& executable = {});

// Every address the server may answer on and the window may load from: what `host` resolves to, and
// both loopback addresses when it is "localhost".
std::vector<boost::asio::ip::tcp::endpoint> server_endpoints(const std::string& host, std::uint16_t port);

// True when a listening socket could be bound to port on every one of the server's addresses that this
// machine has; each is closed again at once.
bool is_port_free(const std::string& host, std::uint16_t port);

// Returns once one of the server's addresses accepts a connection; fails with the readiness message after
// the limit, as `clock` measures it.
platform::Task<util::Expected<void>> wait_for_ready(std::string host, std::uint16_t port,
                                                    std::chrono::steady_clock::duration limit,
                                                    std::chrono::steady_clock::duration pause,
                                                    const util::Clock& clock = util::system_clock());

// The task body. Puts the server into `state` once it answers; prints "embedded server failed to start: {}"
// on any failure.
// Confirms that every listener on the server's addresses is a socket of process `child`, and that at
// least one is; binds the addresses where nothing listens and returns them. Fails with the port message
// when another program listens on, or holds, any of them.
util::Expected<std::vector<platform::Fd>> claim_port(pid_t child, const std::string& host, std::uint16_t port);

platform::Task<void> start_server(std::shared_ptr<ServerState> state, config::EmbeddedConfig config,
                                  RunnerOptions options = {});

}  // namespace app::server_runner
