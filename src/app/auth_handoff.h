// Browser sign-in, the parts without a socket or a window: recognising the main window's way to the
// sign-in provider (which the window must not show, since a browser sign-in hands the session over
// instead), the addresses of a hand-off, its nonce, and the session form that the browser posts back with
// the checks every cookie passes before it may reach the web view.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/thread_annotations.h"

namespace app::auth_handoff {

// The provider's hosts as the rules compare them.
struct ProviderHosts {
  std::string api_host;            // compared whole
  std::string page_prefix;         // the beginning of the provider's hosted sign-in pages, ending in "."
  std::string second_page_prefix;  // likewise, for the second sign-in service
};

ProviderHosts provider_hosts();

// Whether DALMET_DESKTOP_BROWSER_SIGN_IN is present (an empty value counts); read at every call.
bool browser_sign_in_asked();

// Reads DALMET_DESKTOP_BROWSER_SIGN_IN at every call (present, even empty, counts).
bool is_sign_in_navigation(std::string_view page, std::string_view app, const std::vector<std::string>& auth_origins);

// The same rule with the variable's presence and the provider's hosts given.
bool is_sign_in_navigation(std::string_view page, std::string_view app, const std::vector<std::string>& auth_origins,
                           bool browser_sign_in_set, const ProviderHosts& provider);

// A hosted app served from this machine over plain http: only the first 16 bytes of the address decide.
bool is_local_app_address(std::string_view app_url);

// The app address without every trailing "/", followed by "/desktop/signed-in".
std::string signed_in_address(std::string_view app_url);

// The app's hand-off page with the listener's port and the nonce as its query; fails with the address
// parser's description.
util::Expected<std::string> handoff_address(std::string_view app_url, std::uint16_t port, std::string_view nonce);

// 24 bytes from the system's cryptographic source, in URL-safe base64 without padding: 32 characters.
std::string generate_nonce();

// Compares in time that does not depend on where the texts differ.
bool same_nonce(std::string_view given, std::string_view expected);

struct HandoffCookie {
  std::string name;
  std::string value;
  bool http_only = false;  // only when the browser says so
};

// A session the browser handed over. Its cookies are the user's secrets: no log line holds a value.
struct HandoffPayload {
  std::string domain;                  // empty: the cookies belong to the app's host alone
  std::string same_site;               // "strict" or "lax"
  std::vector<HandoffCookie> cookies;  // at least one
  bool secure = false;
};

// The session form's cookie rules, which the web view could not hold faithfully or which would reach
// sites other than the app's: a domain must be the app's host or a parent domain of it that is not a public
// suffix (an address host matches only itself); a name is a token of the cookie rules; a value holds no
// control character and no ";"; a cookie is at most 4096 bytes.
bool cookie_domain_allowed(std::string_view domain, std::string_view app_host);
bool cookie_name_allowed(std::string_view name);
bool cookie_value_allowed(std::string_view value);

// Reads the posted form (application/x-www-form-urlencoded) against the attempt's nonce and the app's
// host. None, without a reason, when the form is refused by any rule.
std::optional<HandoffPayload> parse_payload(std::string_view body, std::string_view expected_nonce,
                                            std::string_view app_host);

// The session waiting for the main window's next way to the sign-in provider; held only in memory.
class PendingCookies {
 public:
  // Replaces whatever waited.
  void store(HandoffPayload payload);
  // Leaves nothing behind.
  std::optional<HandoffPayload> take();

 private:
  util::Mutex mutex_;
  std::optional<HandoffPayload> payload_ GUARDED_BY(mutex_);
};

// What the sign-in page is answered.
struct SignInResult {
  bool ok = false;
  std::optional<std::string> reason;  // exactly when `ok` is false

  static SignInResult signed_in() { return {true, std::nullopt}; }
  static SignInResult failed(std::string reason) { return {false, std::move(reason)}; }
  nlohmann::ordered_json to_json() const;
};

inline constexpr std::string_view kNoSession = "Dalmet did not receive a session from the browser.";

}  // namespace app::auth_handoff
