// The update check's HTTP client: one GET over https only, with certificates verified, a time limit, a
// limit on stalls and a cap on the body, so that a slow or endless server can neither hold a check for
// ever nor fill memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "util/error.h"

namespace app::updater {

struct HttpLimits {
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  std::chrono::milliseconds total;
  // A transfer slower than one kilobyte per second for this long is given up.
  std::chrono::seconds stall = std::chrono::seconds(60);
  std::uint64_t max_body;
};

struct HttpAnswer {
  long status = 0;
  std::string reason;  // "Not Found"; empty when the server gave none
  std::string body;
};

struct HttpClient {
  std::string user_agent;
  // A certificate file trusted in place of the system's; only the test flavour of the program sets one.
  std::optional<std::string> ca_file;
};

// Fails with the HTTP client's sentence when no answer came, or when the body exceeds its cap.
util::Expected<HttpAnswer> http_get(const HttpClient& client, const std::string& url, const std::string& accept,
                                    const HttpLimits& limits);

}  // namespace app::updater
