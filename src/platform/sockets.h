// TCP sockets that no child process inherits. Asio opens and accepts sockets without close-on-exec, so a
// program started meanwhile by any thread (the web view's processes, the development server, a converter)
// would hold our listeners and connections for as long as it lives. Every socket the program opens goes
// through these instead: the descriptor is close-on-exec from the system call that makes it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <tuple>
#include <vector>

#include "platform/runtime.h"

namespace platform::sockets {

using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// `socket` (closed) becomes a new close-on-exec socket of `protocol`.
error_code open(tcp::socket& socket, const tcp& protocol);
error_code open(tcp::acceptor& acceptor, const tcp& protocol);

// Opens, binds and listens; `reuse_address` as the socket option of that name.
error_code listen(tcp::acceptor& acceptor, const tcp::endpoint& at, bool reuse_address);

// The next connection, as a close-on-exec socket on `executor`. Fails with operation_aborted once the
// acceptor is closed.
Task<std::tuple<error_code, tcp::socket>> accept(tcp::acceptor& acceptor, boost::asio::any_io_executor executor);

// Connects `socket` to the first of `endpoints` that answers, each try on a new close-on-exec socket.
Task<error_code> connect(tcp::socket& socket, const std::vector<tcp::endpoint>& endpoints);
Task<error_code> connect(tcp::socket& socket, const tcp::resolver::results_type& endpoints);

}  // namespace platform::sockets
