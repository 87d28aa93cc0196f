// A small https server on 127.0.0.1 for tests of the program's HTTP client: each path answers with a
// status and a body set by the test, or stalls after its headers. Serves one connection at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Runs a TLS listener on a thread of its own, so a test can point a client at `url()` and check
// what was asked for. The constructor binds and listens before it starts the thread, which then
// takes connections one after another and answers one request on each. The test thread and the
// server thread share the routes and the list of requested paths under one mutex, and an atomic
// flag ends the loops when the object is destroyed.
class HttpsServer {
 public:
  struct Route {
    int status = 200;
    std::string body;
    bool stall = false;  // send the headers, then nothing until the client gives up
  };

  HttpsServer(const std::string& certificate, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate_file(ctx_, certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("cannot load the test certificate " + certificate);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the kernel picks a free one; getsockname then writes it back into
    // `address`.
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpsServer() {
    // The flag must be set before the join, and the join must come before the listener and context
    // are released, because the thread uses both.
    stopping_ = true;
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  // Replaces any earlier route for the path and applies to requests looked up from then on.
  void set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  // The paths requested so far, in order.
  std::vector<std::string> requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms limit brings the loop back to check `stopping_` when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      // The head may arrive over several reads; the blank line ends it.
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, n);
      }
      auto start = request.find(' ') + 1;
      // For "GET /a HTTP/1.1", `start` is 4 and the next space is at 6, which gives "/a". A query
      // string stays part of the path.
      std::string path = request.substr(start, request.find(' ', start) - start);
      Route route{404, "not here", false};
      {
        // The route is copied under the lock, so `set()` can replace it while this answer is being
        // sent.
        std::lock_guard lock(mutex_);
        requested_.push_back(path);
        if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
      }
      std::string reason = route.status == 200   ? "OK"
                           : route.status == 204 ? "No Content"
                           : route.status == 404 ? "Not Found"
                                                 : "Server Error";
      std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + reason + "\r\n";
      // A stalled route promises one byte more than its body, so even an empty body leaves the
      // client waiting.
      if (route.status != 204)
        head += "Content-Length: " + std::to_string(route.body.size() + (route.stall ? 1 : 0)) + "\r\n";
      head += "Connection: close\r\n\r\n";
      SSL_write(ssl, head.data(), static_cast<int>(head.size()));
      if (route.stall) {
        // Holds the connection open without sending the promised byte until the client leaves.
        while (!stopping_) {
          pollfd p{client, POLLIN, 0};
          if (::poll(&p, 1, 50) > 0 && SSL_read(ssl, buffer, sizeof buffer) <= 0) break;
        }
      } else if (route.status != 204 && !route.body.empty()) {
        SSL_write(ssl, route.body.data(), static_cast<int>(route.body.size()));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
  // Mutable so that the const `requested()` can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requested_;
};

}  // namespace test_support
