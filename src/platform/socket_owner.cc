/*
 * Finds who holds a TCP socket by searching the kernel's text tables. parse_table turns text into
 * rows and read_tables gathers those of both address families; connection_owner and listeners_for
 * then search only the rows they are given. The inodes from listeners_for can be compared with
 * those from socket_inodes to tell whether a process holds a listener. IPv4-mapped addresses are
 * reduced to IPv4 in rows and in queries alike, so that both sides compare equal.
 */
#include "platform/socket_owner.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/fd.h"
#include "platform/read_file.h"

namespace platform::socket_owner {
namespace {

namespace ip = boost::asio::ip;

constexpr int kListening = 10;

std::optional<std::uint32_t> hex32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops at the first character that is no hex digit, so the end is checked as well:
  // "1F9x" gives none instead of 0x1F9. Empty text gives none too.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:1F90": the address as the kernel keeps it in memory, printed word by word as host-order
// numbers, then the port in hexadecimal.
std::optional<Endpoint> endpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = text.substr(0, colon);
  auto port = hex32(text.substr(colon + 1));
  // Eight hex digits are the single word of an IPv4 address, 32 the four words of an IPv6 one.
  if (!port || *port > 0xFFFF || (address.size() != 8 && address.size() != 32)) return std::nullopt;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t word = 0; word * 8 < address.size(); ++word) {
    auto value = hex32(address.substr(word * 8, 8));
    if (!value) return std::nullopt;
    // Copying the number in host byte order undoes the way it was printed: on a little-endian
    // machine 0x0100007F is stored as 7F 00 00 01, which is 127.0.0.1. The port needs no such
    // step: 1F90 is simply 8080.
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  if (address.size() == 8) {
    ip::address_v4::bytes_type v4{};
    std::memcpy(v4.data(), bytes.data(), 4);
    return Endpoint(ip::address_v4(v4), static_cast<std::uint16_t>(*port));
  }
  ip::address_v6 v6(bytes);
  // An IPv6 socket that carries IPv4 traffic is listed with a mapped address, such as
  // ::ffff:127.0.0.1.
  if (v6.is_v4_mapped()) return Endpoint(ip::make_address_v4(ip::v4_mapped, v6), static_cast<std::uint16_t>(*port));
  return Endpoint(v6, static_cast<std::uint16_t>(*port));
}

Endpoint plain(const Endpoint& at) {
  if (at.address().is_v6() && at.address().to_v6().is_v4_mapped()) {
    return Endpoint(ip::make_address_v4(ip::v4_mapped, at.address().to_v6()), at.port());
  }
  return at;
}

std::string slurp(const char* path) { return read_file(path).value_or(std::string()); }

}  // namespace

std::vector<TableRow> parse_table(std::string_view text) {
  std::vector<TableRow> rows;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string line(text.substr(0, end));
    // A last line without a newline takes all the remaining text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The two queue sizes are joined by a colon, as are the timer and its expiry, so each pair
    // reads as one word and the inode is the tenth. The heading line has enough words to pass
    // here, but is dropped below because "local_address" holds no colon.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    auto from = endpoint(local), to = endpoint(remote);
    auto state_number = hex32(state);
    std::uint64_t uid_number = 0, inode_number = 0;
    auto uid_read = std::from_chars(uid.data(), uid.data() + uid.size(), uid_number);
    auto inode_read = std::from_chars(inode.data(), inode.data() + inode.size(), inode_number);
    if (!from || !to || !state_number || uid_read.ec != std::errc() || inode_read.ec != std::errc()) continue;
    rows.push_back({*from, *to, static_cast<int>(*state_number), static_cast<uid_t>(uid_number), inode_number});
  }
  return rows;
}

std::vector<TableRow> read_tables() {
  auto rows = parse_table(slurp("/proc/net/tcp"));
  auto v6 = parse_table(slurp("/proc/net/tcp6"));
  rows.insert(rows.end(), v6.begin(), v6.end());
  return rows;
}

std::optional<uid_t> connection_owner(const std::vector<TableRow>& rows, const Endpoint& local,
                                      const Endpoint& remote) {
  std::optional<uid_t> owner;
  const Endpoint own = plain(local), other = plain(remote);
  for (const auto& row : rows) {
    if (row.local != own || row.remote != other || row.state == kListening) continue;
    if (row.inode == 0) return std::nullopt;  // closed, or not yet handed to a process
    // Several matching rows are fine while they name one user; rows for users 1000 and 1001 give
    // no answer instead of the first one found.
    if (owner && *owner != row.uid) return std::nullopt;
    owner = row.uid;
  }
  return owner;
}

bool peer_is_own_user(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code error;
  auto peer = socket.remote_endpoint(error);
  if (error) return false;
  auto ours = socket.local_endpoint(error);
  if (error) return false;
  // The ends are swapped on purpose: the peer's row lists its own address as local and ours as
  // remote. In the other order the search would look for this process's own end of the connection.
  auto owner = connection_owner(read_tables(), peer, ours);
  return owner && *owner == ::geteuid();
}

std::vector<std::uint64_t> listeners_for(const std::vector<TableRow>& rows, const Endpoint& to) {
  const Endpoint target = plain(to);
  std::vector<std::uint64_t> found;
  for (const auto& row : rows) {
    if (row.state != kListening || row.local.port() != target.port()) continue;
    const auto& bound = row.local.address();
    bool reaches = bound == target.address() || (bound.is_unspecified() && (bound.is_v6() || target.address().is_v4()));
    if (reaches) found.push_back(row.inode);
  }
  return found;
}

std::set<std::uint64_t> socket_inodes(pid_t pid) {
  std::set<std::uint64_t> inodes;
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return inodes;
  while (auto* entry = ::readdir(dir)) {
    std::array<char, 64> target{};
    std::string link = folder + "/" + entry->d_name;
    ssize_t size = ::readlink(link.c_str(), target.data(), target.size() - 1);
    // The entries "." and ".." are not links, so readlink fails on them and they are skipped here,
    // as is a descriptor closed since it was listed.
    if (size <= 0) continue;
    std::string_view text(target.data(), static_cast<std::size_t>(size));
    if (!text.starts_with("socket:[") || !text.ends_with(']')) continue;
    std::uint64_t inode = 0;
    // The prefix has 8 characters and the closing bracket is one more: "socket:[12345]" is 14
    // long, so 14 - 9 = 5 digits are taken from position 8.
    auto digits = text.substr(8, text.size() - 9);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec == std::errc()) inodes.insert(inode);
  }
  ::closedir(dir);
  return inodes;
}

}  // namespace platform::socket_owner
