// The main window as tasks on the runtime reach it. Every call hands its work to the main thread, where it
// runs in the order of the calls, and returns at once; a call that comes before the window exists finds no
// web view there: it does nothing, and adding cookies answers that it failed.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace platform {

struct WebCookie {
  enum class SameSite { lax, strict };
  std::string name;
  std::string value;
  std::string domain;  // a leading "." reaches the domain's hosts; without it, the host alone
  std::string path = "/";
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::lax;
};

class MainWindow {
 public:
  virtual ~MainWindow() = default;

  virtual void navigate(std::string url) = 0;
  // Restores the window from minimized, shows it and gives it the focus, in that order.
  virtual void present() = 0;
  // Runs `body` as the body of a function in the shown page, with the named text arguments; an argument
  // never becomes script text.
  virtual void call_function(std::string body, std::vector<std::pair<std::string, std::string>> arguments) = 0;
  // Adds the cookies to the web view's own cookie store. `done` runs once the store has answered for
  // every cookie: with nothing, or with what failed (naming cookies by name only).
  virtual void add_cookies(std::vector<WebCookie> cookies,
                           std::move_only_function<void(util::Expected<void>)> done) = 0;
};

}  // namespace platform
