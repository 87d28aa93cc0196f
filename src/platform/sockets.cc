/*
 * Creates TCP descriptors that are close-on-exec from the system call itself, then hands them to
 * Asio. `listen` and `connect` both obtain theirs through `open`, while `accept` calls `accept4`
 * directly and leaves only the waiting to Asio. Failures come back as error codes, and `listen`
 * and `connect` close the socket they were given when they fail. The waiting functions are
 * coroutines that keep references to their arguments, so the acceptor, socket and endpoints must
 * outlive them.
 */
#include "platform/sockets.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "platform/fd.h"

namespace platform::sockets {
namespace {

namespace asio = boost::asio;

error_code system_error(int number) { return error_code(number, boost::system::system_category()); }

template <typename Socket>
error_code open_cloexec(Socket& socket, const tcp& protocol) {
  Fd fd(::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol()));
  if (!fd) return system_error(errno);
  error_code error;
  socket.assign(protocol, fd.get(), error);
  // Once `assign` has succeeded the Asio socket owns the descriptor, so `fd` must let go or it
  // would be closed twice.
  if (!error) fd.release();
  return error;
}

}  // namespace

error_code open(tcp::socket& socket, const tcp& protocol) { return open_cloexec(socket, protocol); }
error_code open(tcp::acceptor& acceptor, const tcp& protocol) { return open_cloexec(acceptor, protocol); }

error_code listen(tcp::acceptor& acceptor, const tcp::endpoint& at, bool reuse_address) {
  error_code error = open(acceptor, at.protocol());
  if (!error && reuse_address) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(at, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    error_code ignored;
    acceptor.close(ignored);
  }
  return error;
}

Task<std::tuple<error_code, tcp::socket>> accept(tcp::acceptor& acceptor, asio::any_io_executor executor) {
  tcp::socket socket(executor);
  error_code error;
  // Without this, `accept4` could block a runtime thread instead of reporting EAGAIN.
  acceptor.non_blocking(true, error);
  while (!error) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      auto at = acceptor.local_endpoint(error);
      if (!error) socket.assign(at.protocol(), fd, error);
      // Nothing owns the accepted descriptor until `assign` succeeds, so a failure has to close it
      // here.
      if (error) ::close(fd);
      break;
    }
    // A connection that went away before it was taken, or none yet: wait for the next one.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) {
      error = system_error(errno);
      break;
    }
    std::tie(error) = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
  }
  co_return std::tuple<error_code, tcp::socket>(error, std::move(socket));
}

Task<error_code> connect(tcp::socket& socket, const tcp::resolver::results_type& endpoints) {
  std::vector<tcp::endpoint> each;
  for (const auto& entry : endpoints) each.push_back(entry.endpoint());
  co_return co_await connect(socket, each);
}

Task<error_code> connect(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints) {
  // This is the result when `endpoints` is empty; otherwise the last try decides it.
  error_code error = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    error_code ignored;
    socket.close(ignored);
    error = open(socket, endpoint.protocol());
    if (error) continue;
    std::tie(error) = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    // Closed under it (a time limit ran out): the next address would outlive the limit.
    if (!error || error == asio::error::operation_aborted) break;
  }
  if (error) {
    error_code ignored;
    socket.close(ignored);
  }
  co_return error;
}

}  // namespace platform::sockets
