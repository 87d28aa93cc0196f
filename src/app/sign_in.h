// Signing in through the system browser, as the built-in sign-in page asks for it, and the half that
// happens in the main window: the session's cookies go into the web view's cookie store before the window
// returns to the hosted app.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "app/auth_handoff.h"
#include "app/auth_handoff_listener.h"
#include "platform/main_window.h"
#include "platform/shell.h"
#include "util/error.h"

namespace app::sign_in {

// Tests shorten the limits; the program keeps the defaults.
struct SignInSettings {
  auth_handoff::ListenerLimits listener;
  // How long the cookie store may take to answer for all cookies before the window moves on anyway.
  std::chrono::steady_clock::duration cookie_store = std::chrono::seconds(10);
};

// What signing in works with, made once by the program's start-up.
struct Services {
  platform::Shell& shell;
  std::string app_url;                                     // the hosted app's resolved base address
  std::shared_ptr<platform::MainWindow> window = nullptr;  // none where there is no window (the test driver)
  std::shared_ptr<auth_handoff::PendingCookies> pending = std::make_shared<auth_handoff::PendingCookies>();
  SignInSettings settings = {};
};

// Sends the main window to a locally served app at once, or runs one browser hand-off attempt and, with a
// session, leaves it in `pending` and sends the window to the app. Fails with "no main window".
platform::Task<util::Expected<auth_handoff::SignInResult>> cmd_sign_in(const Services& services);

// Puts the session's cookies into the web view and, once the store has answered for every one, sends the
// main window to the app address. Started by the window's hooks, it keeps its own copy of the services.
platform::Task<void> apply_pending_cookies(Services services, auth_handoff::HandoffPayload payload,
                                           std::string app_url);

}  // namespace app::sign_in
