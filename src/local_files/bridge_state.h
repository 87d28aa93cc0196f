// What the loopback WebSocket bridge publishes once it listens: the port and token a page needs to reach it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace local_files {

struct BridgeState {
  std::string token;  // never logged
  std::uint16_t port = 0;
  std::function<void()> stop;  // ends the accept loop; nothing calls it in normal running
};

// Where the bridge that setup starts is found: empty until it listens, and for good when it could not start.
// Published once, read by the window's hooks on the main thread.
class BridgeSlot {
 public:
  void publish(BridgeState state) {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  std::optional<BridgeState> current() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<BridgeState> state_;
};

}  // namespace local_files
