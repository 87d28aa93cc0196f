// Who holds a TCP socket on this machine, as the kernel's socket tables (/proc/net/tcp and tcp6) and a
// process's open descriptors (/proc/<pid>/fd) tell it. A loopback listener uses it to refuse connections
// that another user's program made, and the development server's runner to tell the child it started
// from a program that took its port. Reads files only; any thread.
//
// A socket counts only while a process holds it: a closed socket that lingers in the table (time-wait, or
// an orphan still sending its last bytes) is listed as root's with no inode, and is never taken as anyone's.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace platform::socket_owner {

using Endpoint = boost::asio::ip::tcp::endpoint;

struct TableRow {
  Endpoint local;
  Endpoint remote;
  int state = 0;  // the kernel's TCP state number (1 established, 10 listening, ...)
  uid_t uid = 0;
  std::uint64_t inode = 0;  // 0: no process holds the socket
};

// The rows of one table in the format of /proc/net/tcp and tcp6; lines that do not read are skipped. An
// IPv4 address mapped into IPv6 reads as the IPv4 address.
std::vector<TableRow> parse_table(std::string_view text);

// Both tables of this network namespace; a table that cannot be read adds nothing.
std::vector<TableRow> read_tables();

// The user of the process holding the socket whose own end is `local` and whose other end is `remote`.
// The peer of an accepted connection is found as (its address, ours). None when no process holds such a
// socket, or the rows disagree.
std::optional<uid_t> connection_owner(const std::vector<TableRow>& rows, const Endpoint& local, const Endpoint& remote);

// True only when the other end of a connected socket is held by a process of this program's user.
bool peer_is_own_user(const boost::asio::ip::tcp::socket& socket);

// The inodes of the listening sockets that a connection to `to` could reach: those bound to its address,
// to its family's wildcard, or to the IPv6 wildcard (which takes IPv4 too unless it is IPv6-only, which
// the table does not tell).
std::vector<std::uint64_t> listeners_for(const std::vector<TableRow>& rows, const Endpoint& to);

// The inodes of the sockets among the open descriptors of process `pid`; empty when they cannot be read.
std::set<std::uint64_t> socket_inodes(pid_t pid);

}  // namespace platform::socket_owner
