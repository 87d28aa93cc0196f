/*
 * Checks over real loopback connections that listening, connecting and accepted sockets stay out
 * of a child process, and that closing a listener ends an accept in progress. Inheritance is
 * checked twice, by the descriptor's flag and by looking for the socket's inode among those the
 * child holds.
 */
#include "platform/sockets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <thread>

#include "platform/socket_owner.h"
#include "tests/support/processes.h"
#include "tests/support/run_task.h"

namespace platform::sockets {
namespace {

namespace ip = boost::asio::ip;

std::uint64_t inode_of(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

TEST(CloseOnExecSockets, AProgramStartedMeanwhileHoldsNoneOfThem) {
  Runtime runtime{1, 1};
  tcp::acceptor acceptor(runtime.executor());
  // Port 0 lets the kernel choose a free port; `local_endpoint` then tells the client where to
  // connect.
  ASSERT_FALSE(listen(acceptor, {ip::address_v4::loopback(), 0}, true));
  tcp::socket client(runtime.executor());
  ASSERT_FALSE(test_support::run_task(runtime, connect(client, std::vector<tcp::endpoint>{acceptor.local_endpoint()})));
  auto [error, accepted] = test_support::run_task(runtime, accept(acceptor, runtime.executor()));
  ASSERT_FALSE(error);
  EXPECT_EQ(accepted.remote_endpoint(), client.local_endpoint());

  // The child must start after all three sockets exist, or it could not have inherited them and
  // the check would prove nothing.
  test_support::PlainChild child;
  ASSERT_GT(child.pid(), 0);
  auto held = socket_owner::socket_inodes(child.pid());
  for (int fd : {acceptor.native_handle(), client.native_handle(), accepted.native_handle()}) {
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    EXPECT_FALSE(held.contains(inode_of(fd))) << fd;
  }
}

TEST(CloseOnExecSockets, ClosingTheListenerEndsAWaitingAccept) {
  Runtime runtime{1, 1};
  tcp::acceptor acceptor(runtime.executor());
  ASSERT_FALSE(listen(acceptor, {ip::address_v4::loopback(), 0}, false));
  auto waiting = test_support::start_task(runtime, accept(acceptor, runtime.executor()));
  // Gives the accept time to reach its wait, so that the close interrupts it there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  boost::asio::post(runtime.executor(), [&] { acceptor.close(); });
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(std::get<0>(waiting.get()), boost::asio::error::operation_aborted);
}

}  // namespace
}  // namespace platform::sockets
