// Signing in through the system browser, as the built-in sign-in page asks for it, and the half that
// happens in the main window: the session's cookies go into the web view's cookie store before the window
// returns to the hosted app.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "app/auth_handoff.h"
#include "app/auth_handoff_listener.h"
#include "platform/shell.h"

namespace app::sign_in {

// Registered by the desktop program's setup; tests shorten the limits. Absent, the defaults hold.
struct SignInSettings {
  auth_handoff::ListenerLimits listener;
  // How long the cookie store may take to answer for all cookies before the window moves on anyway.
  std::chrono::steady_clock::duration cookie_store = std::chrono::seconds(10);
};

// Sends the main window to a locally served app at once, or runs one browser hand-off attempt and, with a
// session, leaves it in PendingCookies and sends the window to the app. Fails with "no main window".
platform::Task<std::expected<auth_handoff::SignInResult, std::string>> cmd_sign_in(platform::Shell& shell);

// Puts the session's cookies into the web view and, once the store has answered for every one, sends the
// main window to the app address.
platform::Task<void> apply_pending_cookies(platform::Shell& shell, auth_handoff::HandoffPayload payload,
                                           std::string app_url);

}  // namespace app::sign_in
