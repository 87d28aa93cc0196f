// Signing in to a hosted app served from this machine: the window does not load the app's sign-in
// callback itself; the program fetches it with one plain HTTP/1.1 request, sets the cookies of the reply
// in the page shown, and sends the window on to the app.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/main_window.h"
#include "platform/runtime.h"
#include "util/error.h"
#include "util/log.h"
#include "util/url.h"

namespace app::local_sign_in {

struct FetchLimits {
  std::chrono::steady_clock::duration time = std::chrono::seconds(10);  // connecting, writing and reading
  std::size_t reply_bytes = 4 * 1024 * 1024;
};

// A navigation of the window to the sign-in callback of a locally served app: the app's own address is on
// localhost or 127.0.0.1, the navigation has the app's origin, its path holds "/callback/simple-auth" and
// it carries a query.
bool is_local_callback(const util::Url& page, const util::Url& app);

// The reply's header lines, the status line first: the reply as UTF-8 cut at every CR LF, up to the first
// empty line.
std::vector<std::string> header_lines(std::string_view reply);

// (name, value) of every Set-Cookie line, in order; attributes dropped.
std::vector<std::pair<std::string, std::string>> extract_cookies(const std::vector<std::string>& lines);

// The request, as it goes on the wire, for a parsed address; the Host header always names the port.
std::string request_text(const util::Url& address);

// Fetches the address with one GET over plain TCP and returns the reply's header lines, or "no host",
// "connect: {}", "write: {}", "read: {}" or the address parser's message.
platform::Task<util::Expected<std::vector<std::string>>> raw_http_get(std::string address, FetchLimits limits);

// The task the navigation hook starts in place of the callback navigation, writing its steps to `log`;
// without a window it only fetches.
platform::Task<void> auth_bootstrap(util::Log log, std::shared_ptr<platform::MainWindow> window, std::string navigation,
                                    std::string app_url, FetchLimits limits = {});

}  // namespace app::local_sign_in
