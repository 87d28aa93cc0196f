// The main window's rules, applied by the hooks that the web engine calls on the main thread: which
// navigations proceed, which device requests are granted, what happens when a page starts and finishes
// loading, and how a page's command call reaches the dispatcher once its origin has been checked.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/navigation.h"
#include "app/url.h"
#include "platform/shell.h"
#include "platform/web_engine.h"

namespace app {

struct WindowRulesConfig {
  Url app_url;  // the hosted app's address as resolved, parsed
  std::vector<std::string> auth_origins;
  bool stable = true;
  navigation::AppHosts hosts;
  std::string sign_in_page;  // the built-in page's address under the program's own origin
};

class WindowRules {
 public:
  // `engine` gives the main window's engine, or none while it does not exist yet.
  WindowRules(platform::Shell& shell, std::function<platform::WebEngine*()> engine, WindowRulesConfig config);

  bool on_navigation(const std::string& uri);
  platform::PermissionAnswer on_permission(platform::PermissionKind kind);
  void on_load(platform::LoadEvent event, const std::string& uri);
  void on_message(platform::PageMessage message);

  // The hooks above, bound to this object, for the engine.
  static platform::EngineHooks hooks(std::shared_ptr<WindowRules> rules);

 private:
  void show_sign_in_page();
  void offer_bridge_to_next_page(navigation::Destination destination);
  navigation::Destination destination_of(const std::string& uri) const;

  platform::Shell& shell_;
  std::function<platform::WebEngine*()> engine_;
  WindowRulesConfig config_;
  std::optional<Origin> app_origin_;
  // The origin of the document the top frame committed to last; none between a load's start and its commit.
  std::mutex current_origin_mutex_;
  std::optional<Origin> current_origin_;
  std::optional<platform::ScriptId> bridge_script_;
};

}  // namespace app
