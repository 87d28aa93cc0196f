/*
 * A non-blocking flock on a file in the folder decides whether this process is the first copy. The
 * holder binds a Unix socket beside the lock and answers requests on a detached thread; a later
 * copy connects, sends one line made of "raise" and its startup id, and waits for "ok". The lock
 * has to be taken before the socket is touched, because only its holder may remove an old socket
 * name.
 */
#include "platform/single_instance.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace platform::single_instance {
namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr std::size_t kLongestId = 256;
// The running copy may have taken the lock a moment ago and not be listening yet.
constexpr auto kReachLimit = std::chrono::seconds(5);
constexpr int kAnswerMillis = 5000;

std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path needs room for its terminating zero: where sun_path has 108 bytes, a path of 107 fits
  // and one of 108 is refused.
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// A startup notification id is printable ASCII; anything else in a request is dropped.
std::string plain_id(std::string_view text) {
  std::string id;
  for (char c : text.substr(0, kLongestId)) {
    // Space is dropped too, which removes the separator after "raise": " id7" becomes "id7". The
    // cut to kLongestId comes first, so dropped bytes count towards it.
    if (c > 0x20 && c < 0x7f) id.push_back(c);
  }
  return id;
}

// Reads one line of at most `limit` bytes, waiting at most `millis` for each part of it.
std::optional<std::string> read_line(int fd, std::size_t limit, int millis) {
  std::string line;
  char buffer[128];
  while (line.size() <= limit) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, millis) <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file before a newline gives none, so a partial line is never acted on.
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(n));
    if (auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return std::nullopt;
}

// A peer that has gone must not end this process with SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // send() may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The kernel recorded these credentials when the connection was made, so they do not rest on
// anything the peer writes. A failed query counts as another user.
bool same_user(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// Returns an empty Fd on failure. The caller is still the first copy, since the lock alone decides
// that, but FirstCopy::listen then does nothing.
Fd listen_beside(const std::filesystem::path& path) {
  auto address = socket_address(path);
  if (!address) return Fd();
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return Fd();
  // Whatever is at the name was left by a copy that has ended: this one holds the lock.
  ::unlink(path.c_str());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return Fd();
  ::chmod(path.c_str(), 0600);
  if (::listen(listener.get(), 8) != 0) return Fd();
  return listener;
}

OtherCopy ask_to_raise(const std::filesystem::path& path, const std::string& startup_id, const util::Clock& clock) {
  auto address = socket_address(path);
  if (!address) return {false, "the running copy's socket path is too long: " + path.string()};
  std::string failure = "the running copy does not answer";
  auto deadline = clock.now() + kReachLimit;
  // Only a failed connect is tried again, every 100 ms until the deadline. Once connected, a
  // single exchange settles the result, and at least one attempt is made whatever the clock says.
  do {
    Fd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection) return {false, std::strerror(errno)};
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      if (!send_all(connection.get(), "raise " + plain_id(startup_id) + "\n")) return {false, std::strerror(errno)};
      auto answer = read_line(connection.get(), 16, kAnswerMillis);
      // A timeout or a closed connection gives an empty optional, which is unequal to "ok" and so
      // counts as unconfirmed.
      if (answer == "ok") return {true, ""};
      return {false, "the running copy did not confirm"};
    }
    failure = std::strerror(errno);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (clock.now() < deadline);
  return {false, failure};
}

util::Error system_failure(const std::string& what, int error) {
  return util::Error(util::kind_of_errno(error), what + ": " + std::strerror(error));
}

}  // namespace

FirstCopy::~FirstCopy() {
  // shutdown() makes a blocked accept4 fail with an error that the loop does not retry, so the
  // thread returns; closing the descriptor alone would not wake it.
  if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
}

void FirstCopy::listen(std::function<void(std::string startup_id)> raise) {
  if (!listener_) return;
  // The thread runs until the program ends; the program never tears this copy down.
  std::thread([listener = listener_.get(), raise = std::move(raise)] {
    for (;;) {
      Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // The waiting connection stays queued when descriptors or memory run out, so accept4 would
        // fail again at once; the pause keeps the loop from spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        return;
      }
      // A request skipped here or below gets no "ok", and the copy that sent it reports that it
      // was not confirmed.
      if (!same_user(connection.get())) continue;
      // The extra 16 bytes leave room for "raise", the space and the newline around an id of full
      // length.
      auto request = read_line(connection.get(), kLongestId + 16, kAnswerMillis);
      if (!request || !request->starts_with("raise")) continue;
      // "ok" is sent only after `raise` returns, so a callback that takes longer than the asker's
      // 5000 ms wait is reported there as unconfirmed.
      raise(plain_id(std::string_view(*request).substr(5)));
      send_all(connection.get(), "ok\n");
    }
  }).detach();
}

Claim claim(const std::filesystem::path& folder, const std::string& startup_id, const util::Clock& clock) {
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return system_failure("cannot create data dir", made.value());
  auto lock_path = folder / kLockName;
  // O_CLOEXEC matters for the lock itself: a flock belongs to the open file, so a descriptor
  // inherited by a child would keep it held after this process ends. O_NOFOLLOW makes the open
  // fail when the name is a symbolic link.
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return system_failure("cannot open " + lock_path.string(), errno);
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, the one error that means another copy
  // is running; other errors are returned as failures.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return ask_to_raise(folder / kSocketName, startup_id, clock);
    return system_failure("cannot lock " + lock_path.string(), errno);
  }
  return FirstCopy(std::move(lock), listen_beside(folder / kSocketName));
}

}  // namespace platform::single_instance
