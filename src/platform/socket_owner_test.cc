#include "platform/socket_owner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <string>

#include "platform/runtime.h"
#include "platform/sockets.h"
#include "tests/support/processes.h"
#include "tests/support/run_task.h"

namespace platform::socket_owner {
namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

Endpoint at(const char* address, std::uint16_t port) { return Endpoint(ip::make_address(address), port); }

// Rows as the kernel prints them: a listener on 127.0.0.1:8976, a browser's connection to it (user
// 1000), a connection that is closing with nobody holding it (root's, no inode), a listener on ::1:3000,
// one on the IPv6 wildcard at 4000, and a connection written in IPv6 with a mapped IPv4 address.
constexpr const char* kV4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:2310 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 501 1 0 100 0 0 10 0\n"
    "   1: 0100007F:C350 0100007F:2310 01 00000000:00000000 00:00000000 00000000  1000        0 502 1 0 20 0 0 10 -1\n"
    "   2: 0100007F:C351 0100007F:2310 05 00000000:00000000 00:00000000 00000000     0        0 0 3 0\n"
    "   3: garbage\n";
constexpr const char* kV6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000  1000        0 601 1 0 100 0 0 10 0\n"
    "   1: 00000000000000000000000000000000:0FA0 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000    33        0 602 1 0 100 0 0 10 0\n"
    "   2: 0000000000000000FFFF00000100007F:C352 0000000000000000FFFF00000100007F:2310 01 00000000:00000000 "
    "00:00000000 00000000    65534        0 603 1 0 20 0 0 10 -1\n";

TEST(SocketTables, OwnersAndListenersFromTheKernelsRows) {
  auto rows = parse_table(kV4);
  auto v6 = parse_table(kV6);
  rows.insert(rows.end(), v6.begin(), v6.end());
  ASSERT_EQ(rows.size(), 6u);

  struct Owner {
    Endpoint local, remote;
    std::optional<uid_t> owner;
  } owners[] = {
      {at("127.0.0.1", 50000), at("127.0.0.1", 8976), 1000},
      {at("127.0.0.1", 50002), at("127.0.0.1", 8976), 65534},         // written in IPv6
      {at("::ffff:127.0.0.1", 50002), at("127.0.0.1", 8976), 65534},  // asked in IPv6
      {at("127.0.0.1", 50001), at("127.0.0.1", 8976), std::nullopt},  // closed: listed as root's
      {at("127.0.0.1", 50000), at("127.0.0.1", 8977), std::nullopt},  // another connection
      {at("127.0.0.1", 8976), at("0.0.0.0", 0), std::nullopt},        // a listener is nobody's peer
  };
  for (const auto& c : owners) {
    EXPECT_EQ(connection_owner(rows, c.local, c.remote), c.owner) << c.local << " " << c.remote;
  }

  struct Listeners {
    Endpoint to;
    std::vector<std::uint64_t> inodes;
  } listeners[] = {
      {at("127.0.0.1", 8976), {501}}, {at("::1", 3000), {601}},
      {at("127.0.0.1", 3000), {}},    {at("127.0.0.1", 4000), {602}},  // the IPv6 wildcard may take IPv4 too
      {at("::1", 4000), {602}},       {at("127.0.0.1", 50000), {}},
  };
  for (const auto& c : listeners) EXPECT_EQ(listeners_for(rows, c.to), c.inodes) << c.to;
}

class LiveSockets : public ::testing::Test {
 protected:
  Runtime runtime{1, 1};
  tcp::acceptor acceptor{runtime.executor()};
  Endpoint listening;

  void SetUp() override {
    ASSERT_FALSE(sockets::listen(acceptor, at("127.0.0.1", 0), false));
    listening = acceptor.local_endpoint();
  }
  // None when nothing connected in time.
  std::optional<tcp::socket> accept() {
    auto accepting = test_support::start_task(runtime, sockets::accept(acceptor, runtime.executor()));
    if (accepting.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      boost::asio::post(runtime.executor(), [this] { acceptor.close(); });
      accepting.wait();
      return std::nullopt;
    }
    auto [error, socket] = accepting.get();
    if (error) return std::nullopt;
    return std::move(socket);
  }
};

TEST_F(LiveSockets, AConnectionIsOursOnlyWhenOurUserMadeIt) {
  tcp::socket ours(runtime.executor());
  ASSERT_FALSE(test_support::run_task(runtime, sockets::connect(ours, std::vector<tcp::endpoint>{listening})));
  auto accepted = accept();
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(peer_is_own_user(*accepted));
  EXPECT_EQ(connection_owner(read_tables(), ours.local_endpoint(), listening), ::geteuid());

  // The listener is one of this process's sockets, and the only one a connection to it could reach.
  auto listeners = listeners_for(read_tables(), listening);
  ASSERT_EQ(listeners.size(), 1u);
  EXPECT_TRUE(socket_inodes(::getpid()).contains(listeners[0]));
  EXPECT_FALSE(socket_inodes(test_support::PlainChild().pid()).contains(listeners[0]));

  if (!test_support::can_run_as_nobody()) GTEST_SKIP() << "another user's program needs root and setpriv";
  // Another user's program connects and waits to be let go.
  std::string port = std::to_string(listening.port());
  auto other = std::async(std::launch::async, [port] {
    return test_support::run_capture(test_support::as_nobody(
        {test_support::kPython, "-c",
         "import socket,sys\ns=socket.create_connection(('127.0.0.1'," + port + "))\ns.recv(1)\nprint('done')"}));
  });
  auto theirs = accept();
  ASSERT_TRUE(theirs);
  EXPECT_FALSE(peer_is_own_user(*theirs));
  EXPECT_EQ(connection_owner(read_tables(), theirs->remote_endpoint(), listening), uid_t(65534));
  theirs->close();
  EXPECT_EQ(other.get(), "done\n");
}

}  // namespace
}  // namespace platform::socket_owner
