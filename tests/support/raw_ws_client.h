// A WebSocket client written out by hand over a plain socket, for tests and benches that act as a hostile
// local program would: half a handshake, a frame header that promises 60 MiB, a message one byte at a time.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/fd.h"

namespace test_support {

inline constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8;

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A frame goes out as a header and a payload in two writes; without this the second waits for the
    // peer's delayed acknowledgement of the first.
    int on = 1;
    if (fd_) ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connected_ = fd_ && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  bool connected() const { return connected_; }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      auto sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  static std::string upgrade_request(std::string_view extra_headers = "") {
    return "GET /any HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           std::string(extra_headers) + "\r\n";
  }

  // True when the server switched protocols.
  bool handshake(std::string_view extra_headers = "") { return opening(extra_headers).starts_with("HTTP/1.1 101"); }

  // The head of the server's answer to an opening request; what came of it when the connection ended first.
  std::string opening(std::string_view extra_headers = "") {
    if (!send_all(upgrade_request(extra_headers))) return "";
    std::string reply;
    char c;
    while (!reply.ends_with("\r\n\r\n")) {
      if (!read_exact(&c, 1)) return reply;
      reply += c;
    }
    return reply;
  }

  static std::string frame_header(std::uint8_t opcode, std::uint64_t length, bool final = true) {
    std::string header(1, static_cast<char>((final ? 0x80 : 0) | opcode));
    if (length < 126) {
      header += static_cast<char>(0x80 | length);
    } else if (length <= 0xffff) {
      header += static_cast<char>(0x80 | 126);
      for (int shift = 8; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xff);
    } else {
      header += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) header += static_cast<char>((length >> shift) & 0xff);
    }
    return header + std::string(4, '\0');  // a zero mask leaves the payload as it is
  }

  bool send_message(std::string_view payload, std::uint8_t opcode = kText) {
    return send_all(frame_header(opcode, payload.size())) && send_all(payload);
  }

  // The payload of the next frame from the server (which never masks), or none when the connection ended.
  std::optional<std::pair<std::uint8_t, std::string>> read_frame() {
    unsigned char head[2];
    if (!read_exact(reinterpret_cast<char*>(head), 2)) return std::nullopt;
    std::uint64_t length = head[1] & 0x7f;
    if (length >= 126) {
      unsigned char extended[8];
      std::size_t bytes = length == 126 ? 2 : 8;
      if (!read_exact(reinterpret_cast<char*>(extended), bytes)) return std::nullopt;
      length = 0;
      for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | extended[i];
    }
    std::string payload(length, '\0');
    if (!read_exact(payload.data(), length)) return std::nullopt;
    return std::pair{static_cast<std::uint8_t>(head[0] & 0x0f), std::move(payload)};
  }

  std::optional<std::string> call(const std::string& request) {
    if (!send_message(request)) return std::nullopt;
    auto frame = read_frame();
    if (!frame || frame->first != kText) return std::nullopt;
    return frame->second;
  }

  // Whether the server ends the connection within `limit`, whatever it sends before (a close frame).
  bool closed_within(std::chrono::steady_clock::duration limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    char sink[4096];
    for (;;) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      if (::recv(fd_.get(), sink, sizeof sink, 0) <= 0) return true;
    }
  }

 private:
  bool read_exact(char* into, std::size_t size) {
    while (size > 0) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return false;
      auto got = ::recv(fd_.get(), into, size, 0);
      if (got <= 0) return false;
      into += got;
      size -= static_cast<std::size_t>(got);
    }
    return true;
  }

  platform::Fd fd_;
  bool connected_ = false;
};

}  // namespace test_support
