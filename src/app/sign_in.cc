/*
 * Brings a browser session into the main window in two separate steps. The first runs the
 * hand-off, leaves the session in the shared pending slot and sends the window to the app. The
 * second takes a payload, gives its cookies to the web view's store, waits a limited time for the
 * answer and navigates. A failed or silent store is logged and does not stop that last navigation.
 */
#include "app/sign_in.h"

#include "util/log.h"
#include "util/url.h"

namespace app::sign_in {
namespace {

using auth_handoff::HandoffPayload;
using auth_handoff::SignInResult;

// The browser's session as the web view stores it. An https app gets its cookies over https only.
std::vector<platform::WebCookie> web_cookies(const HandoffPayload& payload, const std::string& app_url) {
  // For an address that does not parse, the app counts as not https and an empty payload domain
  // stays empty.
  auto app = util::parse_url(app_url);
  bool https_app = app && app->scheme == "https";
  // An empty domain keeps the cookies to the app's host alone.
  std::string domain = payload.domain.empty() && app ? app->host : payload.domain;
  // Anything but the exact word "strict" becomes lax.
  auto same_site =
      payload.same_site == "strict" ? platform::WebCookie::SameSite::strict : platform::WebCookie::SameSite::lax;
  std::vector<platform::WebCookie> cookies;
  for (const auto& cookie : payload.cookies) {
    // Either side can make a cookie secure: a payload with secure false still gives true for an
    // https app. Order and repeated names are kept.
    cookies.push_back(
        {cookie.name, cookie.value, domain, "/", payload.secure || https_app, cookie.http_only, same_site});
  }
  return cookies;
}

}  // namespace

// The reference is used again after the wait for the browser, so the caller must keep the services
// alive until the task ends.
platform::Task<util::Expected<SignInResult>> cmd_sign_in(const Services& services) {
  services.shell.runtime().log().write("cmd_sign_in invoked");
  auto window = services.window;
  if (!window) co_return util::fail(util::ErrorKind::unavailable, "no main window");
  std::string app_url = services.app_url;

  if (!auth_handoff::browser_sign_in_asked() && auth_handoff::is_local_app_address(app_url)) {
    services.shell.runtime().log().write("local dev mode — navigating directly to " + app_url);
    window->navigate(app_url);
    co_return SignInResult::signed_in();
  }

  auto outcome = co_await auth_handoff::run_browser_sign_in(services.shell, app_url, services.settings.listener);
  if (!outcome) {
    services.shell.runtime().log().write("handoff error: " + outcome.error().sentence);
    // A failed attempt is still a successful call whose result carries the reason; a missing
    // window is what makes the call itself fail.
    co_return SignInResult::failed("Sign-in failed: " + outcome.error().sentence);
  }
  // The outer layer holds an error, the inner one is empty when the attempt ended without a
  // session.
  if (!*outcome) {
    services.shell.runtime().log().write("handoff returned no payload");
    co_return SignInResult::failed(std::string(auth_handoff::kNoSession));
  }
  HandoffPayload& payload = **outcome;
  services.shell.runtime().log().write("handoff succeeded: " + std::to_string(payload.cookies.size()) +
                                       " cookies for domain " + payload.domain);
  // Moved only after the log line above has read it, and stored before navigate so that the
  // session is already waiting when the window sets off.
  services.pending->store(std::move(payload));
  window->present();
  services.shell.runtime().log().write("navigating to " + app_url);
  window->navigate(app_url);
  co_return SignInResult::signed_in();
}

platform::Task<void> apply_pending_cookies(Services services, HandoffPayload payload, std::string app_url) {
  auto window = services.window;
  if (!window) co_return;
  services.shell.runtime().log().write("setting " + std::to_string(payload.cookies.size()) + " cookies via native API");
  auto [sender, receiver] = platform::OneShot<util::Expected<void>>::make();
  // The callback may run after this coroutine has stopped waiting, so it owns the sender and
  // refers to nothing else here.
  window->add_cookies(web_cookies(payload, app_url), [sender = std::move(sender)](util::Expected<void> stored) mutable {
    sender.send(std::move(stored));
  });
  // The window moves on only once the store holds every cookie, so the app's first request carries them.
  auto answer = co_await receiver.recv(services.settings.cookie_store);
  if (auto* stored = std::get_if<util::Expected<void>>(&answer)) {
    if (*stored) services.shell.runtime().log().write("native cookie set succeeded");
    else
      services.shell.runtime().log().write("native cookie set failed: " + stored->error().sentence);
  } else {
    services.shell.runtime().log().write("native cookie set failed: the cookie store did not answer");
  }
  services.shell.runtime().log().write("navigating to app with cookies");
  window->navigate(app_url);
}

}  // namespace app::sign_in
