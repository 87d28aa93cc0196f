#include "app/server_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "platform/runtime.h"
#include "tests/support/moved_clock.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"

namespace app::server_runner {
namespace {

namespace fs = std::filesystem;

// A stand-in for the hosted app's server: says where it runs and what it was given, then listens, or
// never does when told so.
constexpr const char* kServer = R"js(
const net = require('net');
console.log('cwd=' + process.cwd());
console.log('script=' + process.argv[1]);
console.log('value=' + process.env.DALMET_RUNNER_VALUE);
console.error('starting\r');
if (process.env.NEVER_LISTEN) { setInterval(() => {}, 1000); }
else net.createServer((c) => c.end()).listen(Number(process.env.PORT), process.env.HOSTNAME, () => {
  console.log('pid=' + process.pid);
  process.stdout.write('last words without a line break');
});
)js";

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Whether this machine has the IPv6 loopback address to listen on.
bool has_ipv6_loopback() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io);
  boost::system::error_code error;
  probe.open(boost::asio::ip::tcp::v6(), error);
  if (!error) probe.bind({boost::asio::ip::address_v6::loopback(), 0}, error);
  return !error;
}

// Whether another program could start listening on address:port now.
bool can_listen(const char* address, std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor other(io);
  boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address(address), port);
  boost::system::error_code error;
  other.open(at.protocol(), error);
  if (!error) other.set_option(boost::asio::socket_base::reuse_address(true), error);
  if (!error) other.bind(at, error);
  if (!error) other.listen(4, error);
  return !error;
}

class ServerRunner : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  platform::Runtime runtime{2, 2};
  std::mutex mutex;
  std::vector<std::string> out, err;
  fs::path program = dir.path() / "app" / "dalmet-desktop";

  void SetUp() override { ::setenv("DALMET_RUNNER_VALUE", "from the program", 1); }

  RunnerOptions options() {
    RunnerOptions o;
    o.executable = program;
    o.ready_limit = std::chrono::seconds(20);
    o.ready_pause = std::chrono::milliseconds(50);
    o.print_out = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      out.emplace_back(line);
    };
    o.print_err = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      err.emplace_back(line);
    };
    return o;
  }

  config::EmbeddedConfig config(std::uint16_t port) {
    return {"127.0.0.1",
            "http://127.0.0.1:" + std::to_string(port),
            {{"PORT", std::to_string(port)}, {"HOSTNAME", "127.0.0.1"}, {"DALMET_RUNNER_VALUE", "from the config"}},
            port};
  }

  // As the program runs it: "localhost", which stands for both loopback addresses.
  config::EmbeddedConfig localhost_config(std::uint16_t port) {
    return {"localhost",
            "http://localhost:" + std::to_string(port),
            {{"PORT", std::to_string(port)}, {"HOSTNAME", "localhost"}},
            port};
  }
  std::string in_use(std::uint16_t port) {
    return "embedded server failed to start: Port localhost:" + std::to_string(port) +
           " is already in use. Stop pnpm tessara dev or any other process on that port.\n";
  }

  // What the runner left in a state of its own once it is done.
  std::shared_ptr<ServerState> run(config::EmbeddedConfig c, RunnerOptions o) {
    auto state = std::make_shared<ServerState>();
    auto task = [](std::shared_ptr<ServerState> state, config::EmbeddedConfig c,
                   RunnerOptions o) -> platform::Task<int> {
      co_await start_server(std::move(state), std::move(c), std::move(o));
      co_return 0;
    };
    test_support::run_task(runtime, task(state, std::move(c), std::move(o)));
    return state;
  }

  // The server the runner kept, read under the state's lock.
  static std::optional<pid_t> child_of(ServerState& state) {
    util::Lock lock(state.mutex);
    if (!state.child) return std::nullopt;
    return state.child->pid();
  }

  bool has_out(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(out.begin(), out.end(), line) != out.end();
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex);
    return err;
  }
  void wait_for_out(const std::string& line) {
    for (int i = 0; i < 250 && !has_out(line); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(has_out(line)) << line;
  }
};

TEST_F(ServerRunner, StartsTheBuildBesideTheProgramAndForwardsItsLines) {
  auto script = dir.write("app/resources/server/standalone/apps/tessara/server.js", kServer);
  // The same build under the working folder loses to the one beside the program.
  dir.write("cwd/resources/server/standalone/apps/tessara/server.js", "process.exit(3)");
  fs::current_path(dir.path() / "cwd");
  auto port = free_port();
  auto state = run(config(port), options());
  auto child = child_of(*state);
  ASSERT_TRUE(child);
  wait_for_out("[next] pid=" + std::to_string(*child) + "\n");
  EXPECT_TRUE(has_out("[next] cwd=" + script.parent_path().string() + "\n"));
  EXPECT_TRUE(has_out("[next] script=" + script.string() + "\n"));
  EXPECT_TRUE(has_out("[next] value=from the config\n"));
  EXPECT_EQ(errors(), std::vector<std::string>{"[next:err] starting\n"});
  EXPECT_FALSE(is_port_free("127.0.0.1", port));

  // Dropping the state stops the server and frees its port.
  pid_t pid = *child;
  {
    util::Lock lock(state->mutex);
    state->child.reset();
  }
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(is_port_free("127.0.0.1", port));
  // Its output ended with it; the last line had no break and is passed on all the same.
  wait_for_out("[next] last words without a line break\n");
}

TEST_F(ServerRunner, FindsTheBuildUnderTheWorkingFolderAndGivesTheChildAnAbsoluteScript) {
  auto script = dir.write("cwd/resources/server/standalone/apps/tessara/server.js", kServer);
  fs::current_path(dir.path() / "cwd");
  EXPECT_EQ(find_standalone_root(program).value(), fs::path("resources/server/standalone"));
  ASSERT_TRUE(child_of(*run(config(free_port()), options())));
  wait_for_out("[next] script=" + script.string() + "\n");
  EXPECT_TRUE(has_out("[next] cwd=" + script.parent_path().string() + "\n"));
}

TEST_F(ServerRunner, EachFailureIsOneLineAndKeepsNoServer) {
  fs::current_path(dir.path());
  auto port = free_port();
  EXPECT_FALSE(child_of(*run(config(port), options())));
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "embedded server failed to start: Could not find the standalone server directory\n"});

  fs::create_directories(dir.path() / "app/resources/server/standalone");
  err.clear();
  run(config(port), options());
  auto missing = dir.path() / "app/resources/server/standalone/apps/tessara/server.js";
  EXPECT_EQ(errors(), std::vector<std::string>{"embedded server failed to start: server.js not found at " +
                                               missing.string() + ". Run pnpm build first.\n"});

  dir.write("app/resources/server/standalone/apps/tessara/server.js", kServer);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor held(io, {boost::asio::ip::make_address("127.0.0.1"), port});
  err.clear();
  run(config(port), options());
  EXPECT_EQ(errors(),
            std::vector<std::string>{"embedded server failed to start: Port 127.0.0.1:" + std::to_string(port) +
                                     " is already in use. Stop pnpm tessara dev or any other process on that "
                                     "port.\n"});
  EXPECT_TRUE(out.empty());  // node was never started
  held.close();

  auto never = config(free_port());
  never.env["NEVER_LISTEN"] = "1";
  err.clear();
  // The program's own limit, reached on a clock that moves ten seconds at each reading: the runner keeps
  // trying until its clock says the limit has passed, however long that takes on the machine.
  test_support::MovedClock clock;
  clock.tick_on_reading(std::chrono::seconds(10));
  auto waiting = options();
  waiting.ready_limit = std::chrono::seconds(30);
  waiting.ready_pause = std::chrono::milliseconds(20);
  waiting.clock = &clock;
  EXPECT_FALSE(child_of(*run(never, waiting)));
  auto seen = errors();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "embedded server failed to start: Embedded Next.js server did not become ready on 127.0.0.1:" +
                             std::to_string(never.port) + " within 30s\n");

  std::string path = std::getenv("PATH");
  ::setenv("PATH", dir.str().c_str(), 1);
  err.clear();
  run(config(free_port()), options());
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "embedded server failed to start: cannot start node: No such file or directory\n"});
}

// A program already listening on either loopback address of the port would get the window's page and
// the bridge's token; the server is not even started.
TEST_F(ServerRunner, AProgramOnEitherLoopbackAddressOfThePortStopsTheStart) {
  dir.write("app/resources/server/standalone/apps/tessara/server.js", kServer);
  for (const char* taken : {"::1", "127.0.0.1"}) {
    if (std::string_view(taken) == "::1" && !has_ipv6_loopback()) continue;
    auto port = free_port();
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor squatter(io, {boost::asio::ip::make_address(taken), port});
    err.clear();
    out.clear();
    bool loaded = false;
    auto o = options();
    o.on_ready = [&loaded] { loaded = true; };
    EXPECT_FALSE(child_of(*run(localhost_config(port), o))) << taken;
    EXPECT_FALSE(loaded) << taken;
    EXPECT_EQ(errors(), std::vector<std::string>{in_use(port)}) << taken;
    EXPECT_TRUE(out.empty()) << taken;  // node was never started
  }
}

// The server fails, and a program that took the port after the test answers in its place: the window
// is not sent there.
TEST_F(ServerRunner, AProgramAnsweringInPlaceOfTheServerGetsNothing) {
  dir.write("app/resources/server/standalone/apps/tessara/server.js", "console.log('failing'); process.exit(1);");
  auto port = free_port();
  boost::asio::io_context io;
  std::optional<boost::asio::ip::tcp::acceptor> squatter;
  bool loaded = false;
  auto o = options();
  o.print_out = [&](std::string_view line) {
    if (line == "[next] failing\n")
      squatter.emplace(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
  };
  o.on_ready = [&loaded] { loaded = true; };
  auto state = run(localhost_config(port), o);
  ASSERT_TRUE(squatter);
  EXPECT_FALSE(child_of(*state));
  EXPECT_FALSE(loaded);
  ASSERT_FALSE(errors().empty());
  EXPECT_EQ(errors().back(), in_use(port));
}

TEST_F(ServerRunner, TheServerItStartedIsLoadedAndItsPortIsKeptFromOthers) {
  dir.write("app/resources/server/standalone/apps/tessara/server.js", kServer);
  auto port = free_port();
  int loaded = 0;
  auto o = options();
  o.on_ready = [&loaded] { ++loaded; };
  auto state = run(localhost_config(port), o);
  ASSERT_TRUE(child_of(*state));
  EXPECT_EQ(loaded, 1);
  // Whichever loopback address the server took, nobody else can start listening on the other.
  EXPECT_FALSE(can_listen("127.0.0.1", port));
  if (has_ipv6_loopback()) {
    EXPECT_FALSE(can_listen("::1", port));
  }
}

TEST_F(ServerRunner, TheServerEndsWithTheProgram) {
  // A program that starts the server and then ends without stopping it, as the desktop program does.
  dir.write("app/resources/server/standalone/apps/tessara/server.js", kServer);
  auto port = free_port();
  pid_t program_pid = ::fork();
  if (program_pid == 0) {
    platform::Runtime runtime2{1, 1};
    auto state = std::make_shared<ServerState>();
    auto o = options();
    o.print_out = o.print_err = [](std::string_view) {};
    auto done = test_support::start_task(
        runtime2,
        [](std::shared_ptr<ServerState> state, config::EmbeddedConfig c, RunnerOptions o) -> platform::Task<int> {
          co_await start_server(std::move(state), std::move(c), std::move(o));
          co_return 0;
        }(state, config(port), o));
    done.wait();
    ::_exit(child_of(*state) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(program_pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int i = 0; i < 100 && !is_port_free("127.0.0.1", port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(is_port_free("127.0.0.1", port));
}

}  // namespace
}  // namespace app::server_runner
