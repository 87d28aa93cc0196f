/*
 * Refuses by default: only a main-window caller can be granted anything, and the refusal names the
 * command.
 */
#include "app/grants.h"

namespace app::grants {

util::Expected<void> check(std::string_view command, Grant grant, const Caller& caller,
                           const util::Origin& production) {
  bool granted = false;
  if (caller.window == kMainWindow) {
    // With own_page set, origin is not looked at.
    if (caller.own_page) granted = grant != Grant::no_page;
    else
      granted = grant == Grant::app && caller.origin && *caller.origin == production;
  }
  if (granted) return {};
  return util::fail(util::ErrorKind::denied, "Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace app::grants
