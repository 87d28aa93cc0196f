// Which page may call which command: the program's own pages may call every command a page may call, the
// hosted app's pages on its production origin those granted to the app, and every other page none. Each
// command's row says which it is. The caller's origin comes from the web engine, never from what a page
// says about itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/url.h"

namespace app::grants {

inline constexpr std::string_view kMainWindow = "main";

// Who calls: the window's label and the page's origin. `own_page` is true for the program's own origin,
// whose pages the shell serves itself; otherwise `origin` is the page's origin (none when opaque).
struct Caller {
  std::string window;
  bool own_page = false;
  std::optional<util::Origin> origin;
};

// Which pages may call a command; each command row carries its own.
enum class Grant {
  no_page,    // none: only a bridge client that showed the token reaches the row
  own_pages,  // the program's own pages
  app,        // the hosted app on its production origin, and the program's own pages
};

// Whether `caller` may call `command`, whose row carries `grant` (a name without a row is no_page's):
// allowed, or the refusal sentence "Command {} not allowed by ACL".
util::Expected<void> check(std::string_view command, Grant grant, const Caller& caller, const util::Origin& production);

}  // namespace app::grants
