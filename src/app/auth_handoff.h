// Recognises the main window's way to the sign-in provider, which the window must not show: a browser
// sign-in hands the session over instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app::auth_handoff {

// The provider's hosts as the rules compare them.
struct ProviderHosts {
  std::string api_host;            // compared whole
  std::string page_prefix;         // the beginning of the provider's hosted sign-in pages, ending in "."
  std::string second_page_prefix;  // likewise, for the second sign-in service
};

ProviderHosts provider_hosts();

// Reads DALMET_DESKTOP_BROWSER_SIGN_IN at every call (present, even empty, counts).
bool is_sign_in_navigation(std::string_view page, std::string_view app, const std::vector<std::string>& auth_origins);

// The same rule with the variable's presence and the provider's hosts given.
bool is_sign_in_navigation(std::string_view page, std::string_view app, const std::vector<std::string>& auth_origins,
                           bool browser_sign_in_set, const ProviderHosts& provider);

}  // namespace app::auth_handoff
