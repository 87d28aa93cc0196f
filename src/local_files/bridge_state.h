// What the loopback WebSocket bridge publishes once it listens: the port and token a page needs to reach it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "util/thread_annotations.h"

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
    util::Lock lock(mutex_);
    state_ = std::move(state);
  }
  std::optional<BridgeState> current() const {
    util::Lock lock(mutex_);
    return state_;
  }

 private:
  mutable util::Mutex mutex_;
  std::optional<BridgeState> state_ GUARDED_BY(mutex_);
};

}  // namespace local_files
