/*
 * Starts a node server as a child process and accepts it only once it is shown to own the port.
 * The order in start_server carries the guarantee: find the script, test the port, fork, forward
 * output, wait for a connection, then compare the listening sockets with the child's. Only after
 * that do the child and the bound addresses move into ServerState, under its lock, and on_ready
 * runs. The port test, the wait and the ownership check each get their addresses from
 * server_endpoints, so a change there affects all three.
 */
#include "app/server_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/socket_owner.h"
#include "platform/sockets.h"
#include "util/text.h"

extern char** environ;

namespace app::server_runner {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::Fd;

using tcp = asio::ip::tcp;

std::string address(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

// An address this machine does not have (no IPv6 loopback, say): nobody can listen there either.
bool missing_address(const boost::system::error_code& error) {
  // Both errors can mean a machine without IPv6: the socket cannot be made at all, or it is made
  // but ::1 cannot be bound.
  return error == asio::error::address_family_not_supported ||
         error == boost::system::error_code(EADDRNOTAVAIL, boost::system::system_category());
}

// `node` on the search path, found before the child is forked: the child may only make async-signal-safe calls.
std::optional<std::string> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  // The fixed list is used only when PATH is unset, not when it is set but empty.
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    // A folder can pass the execute test too, so the candidate must also be a regular file.
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

struct Started {
  ChildProcess child;
  Fd out;
  Fd err;
};

// Does everything that allocates before the fork, then learns through a third pipe whether the
// exec worked. The caller gets a running node process and the read ends of its output, or the
// error that stopped it.
util::Expected<Started> spawn_node(const fs::path& script, const fs::path& folder,
                                   const std::map<std::string, std::string>& overrides) {
  auto node = find_on_path("node");
  if (!node) return util::fail(util::ErrorKind::not_found, std::string("cannot start node: ") + std::strerror(ENOENT));

  // Keyed by name, so an override replaces the inherited value instead of adding a second entry.
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    // Split at the first equals sign only: "A=b=c" gives the name A and the value "b=c".
    if (equals != std::string_view::npos) environment[std::string(text.substr(0, equals))] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : overrides) environment[name] = value;
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : environment) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers reach into env_texts, so it must not grow or change from here until the exec.
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::string script_text = script.string();
  std::array<char*, 3> argv{node->data(), script_text.data(), nullptr};
  std::string folder_text = folder.string();

  // All pipe ends are close-on-exec, so node inherits only the copies that dup2 makes as
  // descriptors 0, 1 and 2.
  std::array<int, 2> out{}, err{}, failure{};
  if (::pipe2(out.data(), O_CLOEXEC) != 0)
    return util::fail(util::kind_of_errno(errno), std::string("cannot start node: ") + std::strerror(errno));
  Fd out_read(out[0]), out_write(out[1]);
  if (::pipe2(err.data(), O_CLOEXEC) != 0)
    return util::fail(util::kind_of_errno(errno), std::string("cannot start node: ") + std::strerror(errno));
  Fd err_read(err[0]), err_write(err[1]);
  if (::pipe2(failure.data(), O_CLOEXEC) != 0)
    return util::fail(util::kind_of_errno(errno), std::string("cannot start node: ") + std::strerror(errno));
  Fd failure_read(failure[0]), failure_write(failure[1]);
  // Node reads end of file at once on its standard input and cannot take input from the program's
  // terminal.
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0)
    return util::fail(util::kind_of_errno(errno), std::string("cannot start node: ") + std::strerror(errno));
  Fd null_fd(null);

  // Taken before the fork, so the child can compare it with its parent as it is afterwards.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return util::fail(util::kind_of_errno(errno), std::string("cannot start node: ") + std::strerror(errno));
  if (pid == 0) {
    // The server ends with the program: the kernel sends it SIGTERM when its parent goes.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent ended before the prctl call took effect, no signal would come any more; a
    // changed parent id reveals that case.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(null_fd.get(), 0);
    ::dup2(out_write.get(), 1);
    ::dup2(err_write.get(), 2);
    int error = 0;
    if (::chdir(folder_text.c_str()) != 0) {
      error = errno;
    } else {
      ::execve(argv[0], argv.data(), envp.data());
      error = errno;
    }
    // Reached only when chdir or execve failed. The raw errno goes to the parent, which makes the
    // message, because building text here could allocate.
    [[maybe_unused]] auto written = ::write(failure_write.get(), &error, sizeof error);
    ::_exit(127);
  }
  // From here on the child has an owner, so the error return below also stops and reaps it.
  ChildProcess child(pid);
  // The parent must drop its own copies of the write ends. Otherwise the read below would wait
  // forever after a successful exec, and the output streams would never end for forward_lines.
  failure_write.reset();
  out_write.reset();
  err_write.reset();
  int error = 0;
  ssize_t n;
  // Blocks until the child either execs, which closes the pipe and gives 0 bytes, or reports a
  // failure.
  do n = ::read(failure_read.get(), &error, sizeof error);
  while (n < 0 && errno == EINTR);
  // A whole int is the child's errno; 0 bytes means that node is running.
  if (n == sizeof error)
    return util::fail(util::kind_of_errno(error), std::string("cannot start node: ") + std::strerror(error));
  return Started{std::move(child), std::move(out_read), std::move(err_read)};
}

// Passes every line of one output stream on with its prefix, until the stream ends.
platform::Task<void> forward_lines(Fd fd, std::string prefix, std::function<void(std::string_view)> print,
                                   std::size_t max_line) {
  // The stream takes the descriptor over from fd and closes it when the coroutine ends.
  asio::posix::stream_descriptor stream(co_await asio::this_coro::executor, fd.release());
  std::string buffer;
  auto emit = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    print(prefix + std::string(line) + "\n");
  };
  while (true) {
    boost::system::error_code error;
    // The size counts up to and including the line break, while the buffer may hold more. After
    // "a\nbc" it is 2: "a" is passed on and "bc" stays as the start of the next line.
    std::size_t size = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer, max_line), '\n',
                                                       asio::redirect_error(asio::use_awaitable, error));
    if (!error) {
      emit(std::string_view(buffer).substr(0, size - 1));
      buffer.erase(0, size);
      continue;
    }
    if (error == asio::error::not_found) {  // a line longer than the limit: pass on what there is
      emit(buffer);
      // Without this the buffer would stay full and the next read would fail the same way at once.
      buffer.clear();
      continue;
    }
    // The stream ended: a last line without its break is passed on too.
    if (!buffer.empty()) emit(buffer);
    co_return;
  }
}

}  // namespace

// The source is left with -1, so only one object ever signals and reaps the process.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess::~ChildProcess() {
  // Covers moved-from and detached objects. It also keeps kill from being called with 0 or -1,
  // which address whole groups of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Up to 100 waits of 20 ms, so the server has about two seconds to end before it is killed. The
  // thread is blocked meanwhile.
  for (int i = 0; i < 100; ++i) {
    // Nonzero means that the child was reaped or can no longer be waited for; either way nothing
    // is left to stop.
    if (::waitpid(pid_, nullptr, WNOHANG) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

util::Expected<fs::path> find_standalone_root(const fs::path& executable) {
  fs::path program = executable;
  if (program.empty()) {
    std::error_code error;
    program = fs::read_symlink("/proc/self/exe", error);
    if (error)
      return util::fail(util::kind_of_errno(error.value()), "cannot find the running program: " + error.message());
  }
  // A bare program name has no parent path, so the search starts in the working folder.
  fs::path folder = program.has_parent_path() ? program.parent_path() : fs::path(".");
  std::error_code error;
  if (auto beside = folder / kStandaloneRoot; fs::exists(beside, error)) return beside;
  if (fs::exists(fs::path(kStandaloneRoot), error)) return fs::path(kStandaloneRoot);
  return util::fail(util::ErrorKind::not_found, "Could not find the standalone server directory");
}

std::vector<tcp::endpoint> server_endpoints(const std::string& host, std::uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  // Duplicates are dropped because claim_port keeps its sockets bound: binding the same address
  // twice would fail against its own first socket.
  auto add = [&](const tcp::endpoint& endpoint) {
    if (std::ranges::find(endpoints, endpoint) == endpoints.end()) endpoints.push_back(endpoint);
  };
  asio::io_context io;
  boost::system::error_code error;
  tcp::resolver resolver(io);
  auto resolved = resolver.resolve(host, std::to_string(port), error);
  // A name that does not resolve is no error here. The list then stays empty unless the host is
  // localhost, and both is_port_free and claim_port answer an empty list with failure.
  if (!error) {
    for (const auto& entry : resolved) add(entry.endpoint());
  }
  if (util::to_lower(host) == "localhost") {
    add({asio::ip::address_v4::loopback(), port});
    add({asio::ip::address_v6::loopback(), port});
  }
  return endpoints;
}

bool is_port_free(const std::string& host, std::uint16_t port) {
  asio::io_context io;
  bool bound = false;
  for (const auto& endpoint : server_endpoints(host, port)) {
    tcp::acceptor acceptor(io);
    auto failed = platform::sockets::listen(acceptor, endpoint, true);
    // One address that cannot be taken settles the answer, but one that the machine lacks is
    // passed over.
    if (failed && !missing_address(failed)) return false;
    bound = bound || !failed;
  }
  // Still false when there was no address to test or the machine has none of them.
  return bound;
}

// Tries to connect, checks the clock, pauses and tries again. The clock is held by reference and
// must outlive the wait.
platform::Task<util::Expected<void>> wait_for_ready(std::string host, std::uint16_t port,
                                                    std::chrono::steady_clock::duration limit,
                                                    std::chrono::steady_clock::duration pause,
                                                    const util::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  auto deadline = clock.now() + limit;
  auto endpoints = server_endpoints(host, port);
  while (true) {
    // Each round uses a fresh socket, so nothing remains from a failed attempt.
    tcp::socket socket(executor);
    if (!co_await platform::sockets::connect(socket, endpoints)) co_return util::Expected<void>();
    // Checked after the attempt, so there is at least one try even with a limit of zero. With a
    // limit of 30 s and a clock that gains 10 s per reading, the third failed try ends the wait.
    if (clock.now() >= deadline) {
      co_return util::fail(util::ErrorKind::cancelled,
                           "Embedded Next.js server did not become ready on " + address(host, port) + " within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + "s");
    }
    co_await platform::Runtime::sleep(pause);
  }
}

util::Expected<std::vector<Fd>> claim_port(pid_t child, const std::string& host, std::uint16_t port) {
  auto in_use =
      "Port " + address(host, port) + " is already in use. Stop pnpm tessara dev or any other process on that port.";
  // The socket table and the child's inodes are read once, so all addresses are judged against the
  // same picture.
  auto rows = platform::socket_owner::read_tables();
  auto own = platform::socket_owner::socket_inodes(child);
  std::vector<Fd> held;
  bool served = false;
  for (const auto& endpoint : server_endpoints(host, port)) {
    auto listeners = platform::socket_owner::listeners_for(rows, endpoint);
    if (!listeners.empty()) {
      // Inode numbers tie a listener to its process; a single one outside the child's set is
      // enough to refuse the port.
      if (!std::ranges::all_of(listeners, [&](std::uint64_t inode) { return own.contains(inode); })) {
        return util::fail(util::ErrorKind::unavailable, in_use);
      }
      served = true;
      continue;
    }
    // Bound without address reuse, so that nobody else can bind, let alone listen, there.
    Fd fd(::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd && ::bind(fd.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
      held.push_back(std::move(fd));
      continue;
    }
    // Saved at once, before a later call can overwrite errno. It comes from socket or from bind,
    // whichever failed.
    int error = errno;
    if (!missing_address(boost::system::error_code(error, boost::system::system_category()))) {
      return util::fail(util::ErrorKind::unavailable, in_use);
    }
  }
  // Holding every address is not enough: if the child listens nowhere, whatever accepted the
  // connection was not shown to be the child.
  if (!served) return util::fail(util::ErrorKind::unavailable, in_use);
  return held;
}

// The parameters are taken by value because the coroutine can outlast the caller's expressions.
// Each failure prints one line and returns, leaving state untouched.
platform::Task<void> start_server(std::shared_ptr<ServerState> state, config::EmbeddedConfig config,
                                  RunnerOptions options) {
  auto print_out =
      options.print_out ? options.print_out : [](std::string_view line) { (void)platform::write_all(1, line); };
  auto print_err =
      options.print_err ? options.print_err : [](std::string_view line) { (void)platform::write_all(2, line); };
  auto fail = [&print_err](const std::string& why) { print_err("embedded server failed to start: " + why + "\n"); };

  auto root = find_standalone_root(options.executable);
  if (!root) co_return fail(root.error().sentence);
  fs::path folder = *root / "apps" / "tessara";
  fs::path script = folder / "server.js";
  std::error_code error;
  if (!fs::exists(script, error))
    co_return fail("server.js not found at " + script.string() + ". Run pnpm build first.");
  // An early test that avoids starting node in vain; it holds nothing, which is why claim_port
  // checks again later.
  if (!is_port_free(config.host, config.port)) {
    co_return fail("Port " + address(config.host, config.port) +
                   " is already in use. Stop pnpm tessara dev or any other process on that port.");
  }
  // The child runs in the server folder, so a script found under the working folder is handed over whole.
  auto started = spawn_node(fs::absolute(script, error), folder, config.env);
  if (!started) co_return fail(started.error().sentence);
  auto executor = co_await asio::this_coro::executor;
  // The forwarders run on their own and may outlive this coroutine, so each receives its
  // descriptor, prefix and print function by value.
  auto forward = [&](Fd fd, const char* prefix, std::function<void(std::string_view)> print) {
    asio::co_spawn(executor, forward_lines(std::move(fd), prefix, std::move(print), options.max_line), asio::detached);
  };
  // Started before the wait: if nobody read the pipes, a server that prints a lot would block on a
  // full one and might never listen.
  forward(std::move(started->out), "[next] ", print_out);
  forward(std::move(started->err), "[next:err] ", print_err);

  auto ready =
      co_await wait_for_ready(config.host, config.port, options.ready_limit, options.ready_pause, *options.clock);
  if (!ready) {
    // The server may still come up and its lines are still passed on; it ends with the program.
    started->child.detach();
    co_return fail(ready.error().sentence);
  }
  // What answered may be another program that took the port after the test above; then the child has
  // failed, and the window must not load that program's page as the app.
  auto held = claim_port(started->child.pid(), config.host, config.port);
  if (!held) {
    started->child.detach();
    co_return fail(held.error().sentence);
  }
  {
    // Child and held addresses are stored under one lock, so a reader sees both or neither.
    util::Lock lock(state->mutex);
    state->child.emplace(std::move(started->child));
    state->held = std::move(*held);
  }
  // Called after the lock is released, so the callback may take the state's mutex itself.
  if (options.on_ready) options.on_ready();
}

}  // namespace app::server_runner
