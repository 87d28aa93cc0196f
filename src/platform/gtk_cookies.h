// Cookies into the web view's own cookie store (WebKitGTK's cookie manager of its website data), beside
// the web engine rather than inside it. Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/main_window.h"

namespace platform {

// `web_view` is the engine's widget. `done` runs on the main thread once the store has answered for every
// cookie; a cookie the store refused is named by its name alone.
void add_cookies(void* web_view, std::vector<WebCookie> cookies,
                 std::move_only_function<void(util::Expected<void>)> done);

}  // namespace platform
