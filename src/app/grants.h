// Which page may call which command: the program's own pages may call every command, the hosted app's
// pages on its production origin all but the two that only the program's pages need, and every other page
// none. The caller's origin comes from the web engine, never from what a page says about itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// Allowed, or the refusal sentence "Command {} not allowed by ACL".
std::expected<void, std::string> check(std::string_view command, const Caller& caller, const util::Origin& production);

}  // namespace app::grants
