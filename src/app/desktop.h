// The desktop program's setup step, run once on the main thread when the main loop is ready: makes the
// services, opens the folder store, chooses the first page and builds the main window with its hooks.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/channel.h"
#include "app/config.h"
#include "app/context.h"
#include "app/dispatcher.h"
#include "app/server_runner.h"
#include "app/updater.h"
#include "platform/gtk_shell.h"
#include "util/error.h"
#include "util/log.h"

namespace app {

// What start-up hands to the setup step.
struct StartValues {
  std::string app_url;
  channel::BuiltIn built_in;
  std::vector<std::string> auth_origins;
  config::DesktopMode mode;
};

// A locally served hosted app opens directly; everything else starts on the built-in sign-in page. Only
// the first 16 bytes of the address decide. Logs the choice; fails with "invalid app URL {}: {}".
util::Expected<std::string> first_page(const std::string& app_url, const std::string& sign_in_page,
                                       const util::Log& log);

std::string window_title(channel::Channel channel);

// What the running program keeps until it ends. The runtime's tasks run against these, so whoever holds
// them must stop the runtime before letting them go.
struct Desktop {
  std::shared_ptr<const Commands> commands;
  std::shared_ptr<const updater::UpdaterConfig> updates;
  std::shared_ptr<server_runner::ServerState> server;  // the development server, once it answers
};

util::Expected<Desktop> setup_desktop(platform::GtkShell& shell, const AppContext& context, StartValues start);

}  // namespace app
