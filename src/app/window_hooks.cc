#include "app/window_hooks.h"

#include <openssl/evp.h>

#include <algorithm>

#include "app/auth_handoff.h"
#include "app/dispatcher.h"
#include "app/grants.h"
#include "local_files/approvals.h"
#include "local_files/bridge_state.h"
#include "util/log.h"

namespace app {
namespace {

using platform::LoadEvent;
using PageReply = std::move_only_function<void(std::expected<std::string, std::string>)>;

// The token is placed between quotes in script text, so only the characters of the bridge's UUID tokens
// may pass.
std::optional<std::string> bridge_script(const local_files::BridgeState& bridge) {
  bool plain = !bridge.token.empty() && std::ranges::all_of(bridge.token, [](unsigned char c) {
    return std::isalnum(c) || c == '-';
  });
  if (!plain) return std::nullopt;
  return "window.__DALMET_BRIDGE__ = { port: " + std::to_string(bridge.port) + ", token: '" + bridge.token + "' };";
}

std::string base64(const Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// What the page's promise receives: the JSON value or the bytes in an envelope the page script unpacks,
// or the failure sentence as the rejection.
std::expected<std::string, std::string> to_page_answer(Outcome outcome) {
  if (auto* failure = std::get_if<Failure>(&outcome)) return std::unexpected(std::move(failure->sentence));
  nlohmann::ordered_json envelope;
  if (auto* bytes = std::get_if<Bytes>(&outcome)) envelope["bytes"] = base64(*bytes);
  else envelope["ok"] = std::move(std::get<nlohmann::ordered_json>(outcome));
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Origin> origin_of_text(const std::string& text) {
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  return origin_of(*url);
}

}  // namespace

WindowRules::WindowRules(platform::Shell& shell, std::function<platform::WebEngine*()> engine,
                         WindowRulesConfig config)
    : shell_(shell), engine_(std::move(engine)), config_(std::move(config)), app_origin_(origin_of(config_.app_url)) {}

platform::EngineHooks WindowRules::hooks(std::shared_ptr<WindowRules> rules) {
  platform::EngineHooks hooks;
  hooks.navigation = [rules](const std::string& uri) { return rules->on_navigation(uri); };
  hooks.permission = [rules](platform::PermissionKind kind) { return rules->on_permission(kind); };
  hooks.load = [rules](LoadEvent event, const std::string& uri) { rules->on_load(event, uri); };
  hooks.message = [rules](platform::PageMessage message) { rules->on_message(std::move(message)); };
  return hooks;
}

navigation::Destination WindowRules::destination_of(const std::string& uri) const {
  auto page = parse_url(uri);
  if (!page) return navigation::Destination::Blocked;
  return navigation::destination(config_.stable, config_.hosts, config_.app_url, *page);
}

bool WindowRules::on_navigation(const std::string& uri) {
  util::log("on_navigation: " + std::string(without_query(uri)));
  if (!auth_handoff::is_sign_in_navigation(uri, config_.app_url.text, config_.auth_origins)) return true;
  // Sessions handed over by a browser sign-in are not kept yet, so the sign-in page is all there is to show.
  show_sign_in_page();
  return false;
}

void WindowRules::show_sign_in_page() {
  util::log("showing sign-in page");
  shell_.run_on_main([this] {
    if (auto* engine = engine_()) engine->navigate(config_.sign_in_page);
  });
}

platform::PermissionAnswer WindowRules::on_permission(platform::PermissionKind kind) {
  if (kind != platform::PermissionKind::microphone) return platform::PermissionAnswer::ask;
  std::optional<Origin> current;
  {
    std::lock_guard lock(current_origin_mutex_);
    current = current_origin_;
  }
  if (app_origin_ && current && *current == *app_origin_) return platform::PermissionAnswer::allow;
  util::log("refused microphone outside the app origin");
  return platform::PermissionAnswer::deny;
}

void WindowRules::offer_bridge_to_next_page(navigation::Destination destination) {
  auto* engine = engine_();
  if (!engine) return;
  if (bridge_script_) {
    engine->remove_script(*bridge_script_);
    bridge_script_.reset();
  }
  if (destination != navigation::Destination::App) return;
  if (auto bridge = shell_.try_state<local_files::BridgeState>()) {
    if (auto script = bridge_script(*bridge)) bridge_script_ = engine->add_document_start_script(*script);
  }
}

void WindowRules::on_load(LoadEvent event, const std::string& uri) {
  auto destination = destination_of(uri);
  switch (event) {
    case LoadEvent::started:
    case LoadEvent::redirected: {
      // A redirect leads to another document, which must pass the same rules as the address first asked for.
      {
        std::lock_guard lock(current_origin_mutex_);
        current_origin_.reset();
      }
      if (auto service = shell_.try_state<approvals::Approvals>()) service->set_ui_ready(false);
      offer_bridge_to_next_page(destination);
      if (destination == navigation::Destination::App) return;
      util::log("not the app's page, leaving it: " + std::string(without_query(uri)));
      if (destination == navigation::Destination::Outside) {
        if (auto page = parse_url(uri)) navigation::open_outside(shell_, *page);
      }
      // An app address that the rules themselves refuse (a file address, say) would be left again at once,
      // for ever; the built-in page is where such a window can rest.
      bool app_address_stays = destination_of(config_.app_url.text) == navigation::Destination::App;
      if (auto* engine = engine_()) engine->navigate(app_address_stays ? config_.app_url.text : config_.sign_in_page);
      return;
    }
    case LoadEvent::committed: {
      auto origin = origin_of_text(uri);
      std::lock_guard lock(current_origin_mutex_);
      current_origin_ = origin;
      return;
    }
    case LoadEvent::finished: {
      if (destination != navigation::Destination::App) return;
      util::log("page loaded: " + std::string(without_query(uri)));
      auto bridge = shell_.try_state<local_files::BridgeState>();
      if (!bridge) return;
      auto script = bridge_script(*bridge);
      if (!script) return;
      if (auto* engine = engine_()) engine->evaluate(*script);
      util::log("injected __DALMET_BRIDGE__ into page");
      return;
    }
  }
}

void WindowRules::on_message(platform::PageMessage message) {
  auto reply = std::make_shared<PageReply>(std::move(message.reply));
  const auto& value = message.value;
  auto text_of = [&](const char* key) {
    auto it = value.is_object() ? value.find(key) : value.end();
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string command = text_of("command");
  std::string claimed_origin = text_of("origin");

  // The page's own word on its origin counts only when it agrees with the document the engine committed to.
  auto* engine = engine_();
  std::string committed = engine ? engine->committed_uri() : std::string();
  grants::Caller caller{std::string(grants::kMainWindow), false, std::nullopt};
  if (auto page = parse_url(committed)) {
    if (page->scheme == navigation::kOwnScheme && page->host == navigation::kOwnHost) {
      caller.own_page = claimed_origin == std::string(navigation::kOwnScheme) + "://" + std::string(navigation::kOwnHost);
    } else if (auto origin = origin_of(*page); origin && origin_of_text(claimed_origin) == origin) {
      caller.origin = origin;
    }
  }
  if (auto allowed = grants::check(command, caller, config_.hosts.production); !allowed) {
    return (*reply)(std::unexpected(allowed.error()));
  }

  nlohmann::json args = value.is_object() && value.contains("args") ? value["args"] : nlohmann::json::object();
  Invocation call{command, std::move(args), Reply([this, reply](Outcome outcome) {
                    shell_.run_on_main([reply, outcome = std::move(outcome)]() mutable {
                      (*reply)(to_page_answer(std::move(outcome)));
                    });
                  })};
  if (!dispatch(shell_, std::move(call))) (*reply)(std::unexpected("Command " + command + " not found"));
}

}  // namespace app
