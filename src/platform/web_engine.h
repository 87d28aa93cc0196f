// A small web-view engine behind one base class: navigate, add document-start scripts, evaluate script,
// answer page calls, send events, with the web view's navigation, permission and load signals handed to
// hooks on the main thread. WebKitGTK is its one backend (web_engine_webkitgtk.cc). Every method is called
// on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace platform {

enum class LoadEvent { started, committed, finished };
enum class PermissionKind { microphone, camera, other };
enum class PermissionAnswer { allow, deny, ask };  // ask: the web view's own handling

// One message from the page side of the command channel, with the reply that answers it once. Replies
// must be sent on the main thread; a dropped reply leaves the page's promise unanswered.
struct PageMessage {
  nlohmann::json value;
  std::move_only_function<void(util::Expected<std::string>)> reply;
};

struct EngineHooks {
  // Before any navigation, of the top frame or of a sub-frame; false cancels it.
  std::function<bool(const std::string& uri)> navigation;
  // Before the top frame shows a document from `uri`: the address its navigation ended at, after every
  // redirect, whoever started it (the program, the page, a redirect). Also asked when the top frame's
  // load failed before it had a document, for the address it failed at, and for the address a page
  // wants to open in a new window, which the engine never opens. False keeps the window on the page it
  // shows: the document is refused, or no error page is shown for the failure.
  std::function<bool(const std::string& uri)> document;
  std::function<PermissionAnswer(PermissionKind)> permission;
  // The top frame's load of an address the window may show failed before it had a document (no
  // connection, a host name that does not resolve): the hook shows a page of its own in place of the
  // engine's error page, with the reason in `reason`. Without the hook the engine shows its error page.
  std::function<void(const std::string& uri, const std::string& reason)> unreachable;
  // What the top frame's loads did; `finished` only for a load that did not fail.
  std::function<void(LoadEvent, const std::string& uri)> load;
  std::function<void(PageMessage)> message;
  // A download the engine was asked for; the engine has already cancelled it.
  std::function<void(const std::string& uri)> download_refused;
};

struct EngineSettings {
  std::string own_scheme;  // served from `assets`, registered as a secure scheme
  std::map<std::string, std::string, std::less<>> assets;
  std::string world;    // the isolated world that holds the message handler
  std::string handler;  // the message handler's name
  std::vector<std::string> isolated_world_scripts;
  std::vector<std::string> main_world_scripts;
  std::string event_function;
  // Where the web view keeps cookies, storage and its cache; none keeps everything in memory.
  std::optional<std::string> data_directory;
  std::optional<std::string> cache_directory;
  // A certificate (PEM file) trusted for the given hosts; only the end-to-end test flavour sets it.
  std::optional<std::string> trusted_certificate;
  std::vector<std::string> trusted_certificate_hosts;
  // Stand-in microphone and camera for machines without devices; only the end-to-end test flavour sets it.
  bool mock_capture_devices = false;
};

using ScriptId = std::uint64_t;

class WebEngine {
 public:
  virtual ~WebEngine() = default;

  // The engine's widget, to be placed in a window (a GtkWidget* for the GTK backend).
  virtual void* widget() = 0;
  virtual void navigate(const std::string& url) = 0;
  // A script run in every new top-frame document of the isolated world (`EngineSettings::world`) before
  // the page's own scripts. The page cannot reach that world's variables or change what `location`
  // says there.
  virtual ScriptId add_document_start_script(const std::string& source) = 0;
  virtual void remove_script(ScriptId id) = 0;
  // Runs the script in the isolated world of the top frame's current document.
  virtual void evaluate(const std::string& script) = 0;
  // Runs `body` as a function in the isolated world of the top frame's current document, with the named
  // text arguments as its parameters: what they hold never becomes script text.
  virtual void call_function(const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& arguments) = 0;
  // Runs the configured event function in the page with the event's name and payload as arguments.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Opens the web inspector on the page shown, or closes it when it is open.
  virtual void toggle_inspector() = 0;
  // The address of the document the top frame has committed to; empty before the first commit.
  virtual std::string committed_uri() const = 0;
};

std::unique_ptr<WebEngine> make_webkitgtk_engine(EngineSettings settings, EngineHooks hooks);

}  // namespace platform
