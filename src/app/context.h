// Everything the desktop shell is started with, fixed when the program is built: identity, the program's
// own origin and the pages served under it, the update settings, the hosted app's hosts and the page API
// through which pages call commands and receive events.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/navigation.h"

namespace app {

// Asset path ("/sign-in.html") to the page's bytes.
using Assets = std::map<std::string, std::string, std::less<>>;

// Built from src/app/assets when the program is built.
Assets embedded_assets();
// The program's icon (PNG, 256 by 256), the same picture that installing puts in the icon theme.
std::string_view program_icon_png();

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // one https feed
  std::string pubkey;                  // base64 of a two-line minisign public key
  bool require_signed_version = true;
  std::string release_candidate_feed;  // on the same host as the stable feed
};

// The page side of the command channel. A document-start script in an isolated world, in the top frame
// only, holds the reply-capable message handler and stamps every call with the page's own origin; a
// main-world script defines `window.__DALMET_SHELL__` once the isolated world offers it, which it does
// only for documents of the origins it is given, and talks to it through DOM events. Sub-frames and the
// page's own scripts never reach the handler directly.
struct PageApi {
  std::string world;                    // name of the isolated world
  std::string handler;                  // name of the message handler in that world
  std::string isolated_world_function;  // see isolated_world_script
  std::string main_world_script;
  std::string event_function;  // body run in the main world with the arguments `event` and `payload` (JSON text)
};

// The isolated world's script for documents whose `location.origin` is one of `origins`.
std::string isolated_world_script(const PageApi& api, const std::vector<std::string>& origins);

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string own_origin;  // "dalmet://localhost"
  Assets assets;
  UpdaterSettings updater;
  navigation::AppHosts hosts;
  std::string development_url;
  PageApi page_api;
  // Test flavour only: the stand-in app's certificate (PEM file), trusted for its loopback hosts, and
  // stand-in capture devices for a machine without a microphone.
  std::optional<std::string> trusted_test_certificate;
  bool mock_capture_devices = false;
  // Test flavour only: a shorter wait for the browser's sign-in hand-off.
  std::optional<std::chrono::milliseconds> sign_in_wait;
};

// Assembles the context. A malformed build setting throws: the build is broken.
AppContext build_context(Assets assets);

}  // namespace app
