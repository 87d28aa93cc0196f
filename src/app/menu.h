// The application's menu: the application submenu (named by the build's channel), Edit, View, Window and
// Help, and the one handler that carries out the program's own items: reload and zoom act on the page
// shown in the main window, "Check for Updates…" starts an interactive update check, "Release Candidates"
// saves the user's choice, and "Open … in Browser" hands the app's address to the system browser.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/channel.h"
#include "app/settings.h"
#include "app/updater.h"
#include "platform/menu_bar.h"
#include "platform/shell.h"
#include "util/error.h"

namespace app::menu {

struct BuiltMenu {
  platform::MenuBar bar;
  std::shared_ptr<platform::CheckMark> release_candidates;  // none in a Dev build
};

std::string menu_name(channel::Channel channel);

// Reads the settings once, in a Stable build only, for the check item's first mark.
BuiltMenu build_menu(channel::Channel channel, const std::function<Settings()>& load_settings = &Settings::load);

// The scripts that the View items run in the page.
std::string script_for(const std::string& id);

struct MenuActions {
  // Hands a script to the main window's page; false when there is no main window.
  std::function<bool(const std::string& script)> evaluate;
  // Reload and Force Reload. Without it they run the reload script in the page.
  std::function<void()> reload;
  std::function<void()> toggle_dev_tools;
  std::function<Settings()> load_settings = &Settings::load;
  std::function<util::Expected<void>(const Settings&)> save_settings = [](const Settings& s) { return s.save(); };
};

// The handler for the items of the program, called on the main thread with the chosen item's identifier;
// "Check for Updates…" checks with `updates`. A choice of "Release Candidates" that cannot be saved is put
// back to what the settings file holds, and the user is told why in the window.
std::function<void(const std::string& id)> setup_menu_handler(platform::Shell& shell, std::string app_url,
                                                              std::shared_ptr<platform::CheckMark> release_candidates,
                                                              std::shared_ptr<const updater::UpdaterConfig> updates,
                                                              MenuActions actions);

}  // namespace app::menu
