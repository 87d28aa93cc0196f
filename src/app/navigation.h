// Which addresses the main window may show: the hosted app's pages and the program's own pages stay,
// web and mail addresses go to the system's handlers, everything else is refused.
#pragma once

#include <string>
#include <vector>

#include "platform/shell.h"
#include "util/url.h"

namespace app::navigation {

enum class Destination { App, Outside, Blocked };

// The hosts of the hosted app that count as the app's own in each channel.
struct AppHosts {
  util::Origin production;                  // https, the production host, its port (443 when none)
  std::vector<std::string> dev_only_hosts;  // the development and the third host, Dev builds only
};

inline constexpr std::string_view kOwnScheme = "dalmet";
inline constexpr std::string_view kOwnHost = "localhost";

Destination destination(bool stable, const AppHosts& hosts, const util::Url& app, const util::Url& page);

// Asks the system's default handler to open the address; a failure is told as `not_opened` tells it.
void open_outside(platform::Shell& shell, const util::Url& page);

// An address that no program could open: the user is told why in the window, with the address to open by
// hand, and the log says why, naming the address without its query and fragment (which may carry a
// sign-in nonce or the page's own secrets).
void not_opened(platform::Shell& shell, const std::string& address, const std::string& reason);

}  // namespace app::navigation
