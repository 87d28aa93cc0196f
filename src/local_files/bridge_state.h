// What the loopback WebSocket bridge registers once it listens: the port and token a page needs to reach it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace local_files {

struct BridgeState {
  std::string token;  // never logged
  std::uint16_t port = 0;
  std::function<void()> stop;  // ends the accept loop; nothing calls it in normal running
};

}  // namespace local_files
