// The main window's rules, applied by the hooks that the web engine calls on the main thread: which
// navigations proceed, which device requests are granted, what happens when a page starts and finishes
// loading, and how a page's command call reaches the dispatcher once its origin has been checked.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/navigation.h"
#include "platform/shell.h"
#include "platform/web_engine.h"
#include "util/thread_annotations.h"
#include "util/url.h"

namespace app {

struct WindowRulesConfig {
  util::Url app_url;  // the hosted app's address as resolved, parsed
  std::vector<std::string> auth_origins;
  bool stable = true;
  navigation::AppHosts hosts;
  std::string sign_in_page;      // the built-in page's address under the program's own origin
  std::string unreachable_page;  // the built-in page shown when the app cannot be reached
};

// The origins, as `location.origin` writes them, of the hosted app's own documents.
std::vector<std::string> app_origins(const WindowRulesConfig& config);
// Those and the program's own origin.
std::vector<std::string> shell_origins(const WindowRulesConfig& config);

class WindowRules {
 public:
  // `engine` gives the main window's engine, or none while it does not exist yet; `commands` answer the
  // pages' calls.
  WindowRules(platform::Shell& shell, std::shared_ptr<const Commands> commands,
              std::function<platform::WebEngine*()> engine, WindowRulesConfig config);

  bool on_navigation(const std::string& uri);
  // Whether the top frame may show a document from this address; a page that is not the app's is left
  // for the system's handler, and the window stays where it is.
  bool on_document(const std::string& uri);
  platform::PermissionAnswer on_permission(platform::PermissionKind kind);
  void on_load(platform::LoadEvent event, const std::string& uri);
  void on_message(platform::PageMessage message);
  void on_download_refused(const std::string& uri);
  // A page of the app's that could not be loaded at all: the window shows the built-in page that says so,
  // whose Try Again, like Reload, loads the app's address again.
  void on_unreachable(const std::string& uri, const std::string& reason);

  // The hooks above, bound to this object, for the engine.
  static platform::EngineHooks hooks(std::shared_ptr<WindowRules> rules);

  // The origins, as `location.origin` writes them, of the documents that are the hosted app's own: the
  // only ones that learn the bridge's port and token.
  std::vector<std::string> app_origins() const;
  // Those and the program's own origin: the documents that get the shell API.
  std::vector<std::string> shell_origins() const;

 private:
  void show_sign_in_page();
  void offer_bridge_to_next_documents();
  std::optional<std::string> bridge_offer() const;
  navigation::Destination destination_of(const std::string& uri) const;
  const sign_in::Services& sign_in_services() const;

  platform::Shell& shell_;
  std::shared_ptr<const Commands> commands_;
  std::function<platform::WebEngine*()> engine_;
  WindowRulesConfig config_;
  std::optional<util::Origin> app_origin_;
  // The origin of the document the top frame committed to last; none between a load's start and its commit.
  util::Mutex current_origin_mutex_;
  std::optional<util::Origin> current_origin_ GUARDED_BY(current_origin_mutex_);
  bool bridge_offered_ = false;
};

}  // namespace app
