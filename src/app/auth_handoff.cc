#include "app/auth_handoff.h"

#include <algorithm>
#include <cstdlib>

#include "app/url.h"

namespace app::auth_handoff {
namespace {

bool loopback_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

}  // namespace

ProviderHosts provider_hosts() { return {"api.workos.com", "auth.", "accounts."}; }

bool is_sign_in_navigation(std::string_view page, std::string_view app, const std::vector<std::string>& auth_origins) {
  return is_sign_in_navigation(page, app, auth_origins, std::getenv("DALMET_DESKTOP_BROWSER_SIGN_IN") != nullptr,
                               provider_hosts());
}

bool is_sign_in_navigation(std::string_view page_text, std::string_view app_text,
                           const std::vector<std::string>& auth_origins, bool browser_sign_in_set,
                           const ProviderHosts& provider) {
  auto page = parse_url(page_text);
  auto app = parse_url(app_text);
  if (!page || !app) return false;
  auto page_origin = origin_of(*page);
  auto app_origin = origin_of(*app);
  if (page_origin && app_origin && *page_origin == *app_origin) return false;
  if (!browser_sign_in_set && loopback_host(app->host) && loopback_host(page->host)) return false;
  if (page_origin && std::ranges::find(auth_origins, origin_text(*page_origin)) != auth_origins.end()) return true;
  const std::string& host = page->host;
  return host == provider.api_host || host.starts_with(provider.page_prefix) ||
         host.starts_with(provider.second_page_prefix);
}

}  // namespace app::auth_handoff
