/*
 * Decides what the main window may load, which page may use the microphone or call commands, and
 * which page learns of the bridge. The engine's callbacks arrive through the hooks. A load passes
 * on_document first and then the started, committed and finished events, which clear and set the
 * current origin and offer the bridge. A page's call is matched against the committed address,
 * checked against its grant, and only then dispatched, with the answer returned on the main
 * thread.
 */
#include "app/window_hooks.h"

#include <openssl/evp.h>

#include <algorithm>

#include "app/auth_bootstrap.h"
#include "app/auth_handoff.h"
#include "app/dispatcher.h"
#include "app/grants.h"
#include "app/sign_in.h"
#include "local_files/approvals.h"
#include "local_files/bridge_state.h"
#include "util/log.h"

namespace app {
namespace {

using platform::LoadEvent;
using PageReply = std::move_only_function<void(util::Expected<std::string>)>;

// The offer runs in the isolated world, where `location` says what the engine committed and the page can
// change nothing; only a document of the app's own origins hands the port and token to the page's shim.
std::optional<std::string> bridge_offer_script(const local_files::BridgeState& bridge,
                                               const std::vector<std::string>& origins) {
  // A token that is empty or holds anything but letters, digits and hyphens produces no script at
  // all, so nothing unexpected is written into the source.
  bool plain = !bridge.token.empty() &&
               std::ranges::all_of(bridge.token, [](unsigned char c) { return std::isalnum(c) || c == '-'; });
  if (!plain) return std::nullopt;
  nlohmann::json offered = {{"port", bridge.port}, {"token", bridge.token}};
  return R"js(((origins, bridge) => {
  if (!origins.includes(location.origin)) return;
  const offer = () => window.dispatchEvent(new CustomEvent('__dalmet_offer', { detail: JSON.stringify({ bridge }) }));
  if (!window.__dalmetOffersBridge) {
    window.__dalmetOffersBridge = true;
    window.addEventListener('__dalmet_ask', offer);
  }
  offer();
})()js" + nlohmann::json(origins).dump() +
         ", " + offered.dump() + ");";
}

std::string base64(const Bytes& bytes) {
  // Base64 takes four characters for every three bytes begun, and EVP_EncodeBlock also writes a
  // terminating zero. Five bytes need 8 + 1 = 9 characters; the returned length is 8, and the
  // resize drops the zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// What the page's promise receives: the JSON value (or its text already written) or the bytes in an
// envelope the page script unpacks, or the failure sentence as the rejection.
util::Expected<std::string> to_page_answer(Outcome outcome) {
  if (auto* failure = std::get_if<Failure>(&outcome))
    return std::unexpected(util::Error(failure->kind, std::move(failure->sentence)));
  if (auto* written = std::get_if<util::JsonText>(&outcome)) return std::move(*written).page_answer();
  nlohmann::ordered_json envelope;
  if (auto* bytes = std::get_if<Bytes>(&outcome)) envelope["bytes"] = base64(*bytes);
  else
    envelope["ok"] = std::move(std::get<nlohmann::ordered_json>(outcome));
  // The replace handler turns invalid UTF-8 into the replacement character; the default handler
  // would throw.
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// None for text that does not parse as well as for an opaque origin, so callers need a single
// test.
std::optional<util::Origin> origin_of_text(const std::string& text) {
  auto url = util::parse_url(text);
  if (!url) return std::nullopt;
  return util::origin_of(*url);
}

}  // namespace

// app_origin_ is computed from config_ after config_ has taken over the argument, which works
// because config_ is declared first in the class. The shell is held by reference and must outlive
// this object.
WindowRules::WindowRules(platform::Shell& shell, std::shared_ptr<const Commands> commands,
                         std::function<platform::WebEngine*()> engine, WindowRulesConfig config)
    : shell_(shell),
      commands_(std::move(commands)),
      engine_(std::move(engine)),
      config_(std::move(config)),
      app_origin_(util::origin_of(config_.app_url)) {}

// Each hook holds its own share of the rules, so they live as long as the engine keeps one of the
// hooks.
platform::EngineHooks WindowRules::hooks(std::shared_ptr<WindowRules> rules) {
  platform::EngineHooks hooks;
  hooks.navigation = [rules](const std::string& uri) { return rules->on_navigation(uri); };
  hooks.document = [rules](const std::string& uri) { return rules->on_document(uri); };
  hooks.permission = [rules](platform::PermissionKind kind) { return rules->on_permission(kind); };
  hooks.load = [rules](LoadEvent event, const std::string& uri) { rules->on_load(event, uri); };
  hooks.message = [rules](platform::PageMessage message) { rules->on_message(std::move(message)); };
  hooks.download_refused = [rules](const std::string& uri) { rules->on_download_refused(uri); };
  hooks.unreachable = [rules](const std::string& uri, const std::string& reason) {
    rules->on_unreachable(uri, reason);
  };
  return hooks;
}

std::vector<std::string> app_origins(const WindowRulesConfig& config) {
  std::vector<std::string> origins;
  auto add = [&origins](const std::optional<util::Origin>& origin) {
    if (!origin) return;
    auto text = util::serialize_origin(*origin);
    // The app's address may itself be the production host or a dev host; the search keeps such an
    // origin from being listed twice.
    if (std::ranges::find(origins, text) == origins.end()) origins.push_back(std::move(text));
  };
  add(util::origin_of(config.app_url));
  add(config.hosts.production);
  // On the stable channel the dev hosts are left out even when the configuration lists them.
  if (!config.stable) {
    for (const auto& host : config.hosts.dev_only_hosts) add(util::Origin{"https", host, 443});
  }
  return origins;
}

std::vector<std::string> shell_origins(const WindowRulesConfig& config) {
  auto origins = app_origins(config);
  origins.push_back(std::string(navigation::kOwnScheme) + "://" + std::string(navigation::kOwnHost));
  return origins;
}

// The qualifier is needed: unqualified, the name would find this member, which takes no argument.
std::vector<std::string> WindowRules::app_origins() const { return app::app_origins(config_); }

const sign_in::Services& WindowRules::sign_in_services() const { return commands_->services().sign_in; }

std::vector<std::string> WindowRules::shell_origins() const { return app::shell_origins(config_); }

// An address that does not parse is Blocked, so on_document neither shows it nor opens it outside.
navigation::Destination WindowRules::destination_of(const std::string& uri) const {
  auto page = util::parse_url(uri);
  if (!page) return navigation::Destination::Blocked;
  return navigation::destination(config_.stable, config_.hosts, config_.app_url, *page);
}

// True lets the engine go on, false cancels the navigation. The local callback is tested first and
// fetched by a task of the program, so the web view never loads it. Log lines here drop the query,
// where a callback carries its code.
bool WindowRules::on_navigation(const std::string& uri) {
  shell_.runtime().log().write("on_navigation: " + std::string(util::without_query(uri)));
  auto page = util::parse_url(uri);
  if (page && local_sign_in::is_local_callback(*page, config_.app_url)) {
    shell_.runtime().spawn(local_sign_in::auth_bootstrap(shell_.runtime().log(), sign_in_services().window, page->href,
                                                         config_.app_url.text));
    return false;
  }
  if (!auth_handoff::is_sign_in_navigation(uri, config_.app_url.text, config_.auth_origins)) return true;
  // The provider's pages never show here: a session the browser handed over goes into the web view
  // instead, and without one the user gets the sign-in page.
  if (auto payload = sign_in_services().pending->take()) {
    // take() has already removed the session, so it is applied once; the next navigation to the
    // provider finds none and falls through to the sign-in page.
    shell_.runtime().spawn(
        sign_in::apply_pending_cookies(sign_in_services(), std::move(*payload), config_.app_url.text));
  } else {
    show_sign_in_page();
  }
  return false;
}

void WindowRules::show_sign_in_page() {
  shell_.runtime().log().write("showing sign-in page");
  // The engine is looked up when the task runs and not when it is queued; if there is none by
  // then, nothing happens.
  shell_.run_on_main([this] {
    if (auto* engine = engine_()) engine->navigate(config_.sign_in_page);
  });
}

// Only the microphone is decided here; other kinds are left to the user. It is allowed when the
// committed document has the origin of the configured app address. The longer list from
// app_origins() is not used, so with an app on localhost a page from the production host is
// denied.
platform::PermissionAnswer WindowRules::on_permission(platform::PermissionKind kind) {
  if (kind != platform::PermissionKind::microphone) return platform::PermissionAnswer::ask;
  std::optional<util::Origin> current;
  {
    // The lock covers just the copy, so the comparison and the log write run without it.
    util::Lock lock(current_origin_mutex_);
    current = current_origin_;
  }
  if (app_origin_ && current && *current == *app_origin_) return platform::PermissionAnswer::allow;
  shell_.runtime().log().write("refused microphone outside the app origin");
  return platform::PermissionAnswer::deny;
}

// None while no bridge is published, and also when bridge_offer_script refuses the token.
std::optional<std::string> WindowRules::bridge_offer() const {
  auto bridge = commands_->services().bridge->current();
  if (!bridge) return std::nullopt;
  return bridge_offer_script(*bridge, app_origins());
}

// Once the bridge listens, every later document of the app's origins finds it before its first line.
void WindowRules::offer_bridge_to_next_documents() {
  // The flag is set only after the script has been added, so a call made before the engine or the
  // bridge exists changes nothing and a later one tries again. Without the flag every load would
  // add one more copy.
  if (bridge_offered_) return;
  auto* engine = engine_();
  auto script = bridge_offer();
  if (!engine || !script) return;
  engine->add_document_start_script(*script);
  bridge_offered_ = true;
}

bool WindowRules::on_document(const std::string& uri) {
  auto destination = destination_of(uri);
  if (destination == navigation::Destination::App) {
    // Registered before the document is let through, and tried again when the load starts.
    offer_bridge_to_next_documents();
    return true;
  }
  shell_.runtime().log().write("not the app's page, leaving it: " + std::string(util::without_query(uri)));
  // Only Outside addresses go to the system's handler; Blocked ones are logged and dropped.
  if (destination == navigation::Destination::Outside) {
    if (auto page = util::parse_url(uri)) navigation::open_outside(shell_, *page);
  }
  // Refused, the window keeps the page it shows: it is not sent back to an address that may lead out
  // again. A window that shows nothing yet gets the built-in page.
  auto* engine = engine_();
  // An empty committed address means that the window has shown nothing so far.
  if (engine && engine->committed_uri().empty()) show_sign_in_page();
  return false;
}

void WindowRules::on_load(LoadEvent event, const std::string& uri) {
  switch (event) {
    case LoadEvent::started: {
      {
        util::Lock lock(current_origin_mutex_);
        // From here until the commit no origin is current, so a microphone request in between is
        // denied and does not count for the page being left.
        current_origin_.reset();
      }
      // Readiness belonged to the document that is going away; the flag is cleared for the new
      // one.
      commands_->services().approvals->set_ui_ready(false);
      offer_bridge_to_next_documents();
      return;
    }
    case LoadEvent::committed: {
      auto origin = origin_of_text(uri);
      util::Lock lock(current_origin_mutex_);
      current_origin_ = origin;
      return;
    }
    case LoadEvent::finished: {
      // This test also accepts the built-in pages, which are logged as loaded. The origin test
      // below is what keeps the bridge from them.
      if (destination_of(uri) != navigation::Destination::App) return;
      shell_.runtime().log().write("page loaded: " + std::string(util::without_query(uri)));
      auto origin = origin_of_text(uri);
      auto app = app_origins();
      if (!origin || std::ranges::find(app, util::serialize_origin(*origin)) == app.end()) return;
      auto script = bridge_offer();
      if (!script) return;
      // Covers a page whose document began before the bridge was published and so missed the
      // document-start script.
      if (auto* engine = engine_()) engine->evaluate(*script);
      shell_.runtime().log().write("injected __DALMET_BRIDGE__ into page");
      return;
    }
  }
}

void WindowRules::on_download_refused(const std::string& uri) {
  shell_.runtime().log().write("download refused: " + std::string(util::without_query(uri)));
}

void WindowRules::on_unreachable(const std::string& uri, const std::string& reason) {
  shell_.runtime().log().write("cannot reach " + std::string(util::without_query(uri)) + ": " + reason);
  // The program's own pages never wait on the network; one that fails is not shown again and again.
  if (auto page = util::parse_url(uri); !page || page->scheme == navigation::kOwnScheme) return;
  shell_.run_on_main([this] {
    if (auto* engine = engine_()) engine->navigate(config_.unreachable_page);
  });
}

void WindowRules::on_message(platform::PageMessage message) {
  // The reply is shared because three paths may need it: the refusal, the command's answer and the
  // unknown command. The last still needs it after the call has been moved into dispatch.
  auto reply = std::make_shared<PageReply>(std::move(message.reply));
  const auto& value = message.value;
  auto text_of = [&](const char* key) {
    // A message that is not an object, a missing key and a value that is not a string all read as
    // empty text.
    auto it = value.is_object() ? value.find(key) : value.end();
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string command = text_of("command");
  std::string claimed_origin = text_of("origin");

  // The page's own word on its origin counts only when it agrees with the document the engine committed to.
  auto* engine = engine_();
  std::string committed = engine ? engine->committed_uri() : std::string();
  // The caller starts with neither own page nor origin, and gains one only below, when claim and
  // committed address agree. A false claim therefore reaches the check as a caller without an
  // origin.
  grants::Caller caller{std::string(grants::kMainWindow), false, std::nullopt};
  if (auto page = util::parse_url(committed)) {
    if (page->scheme == navigation::kOwnScheme && page->host == navigation::kOwnHost) {
      // The program's own origin is compared as exact text.
      caller.own_page =
          claimed_origin == std::string(navigation::kOwnScheme) + "://" + std::string(navigation::kOwnHost);
    } else if (auto origin = util::origin_of(*page); origin && origin_of_text(claimed_origin) == origin) {
      caller.origin = origin;
    }
  }
  // The check comes before the arguments are read and before dispatch, so an unknown command may
  // be refused here and never reach the "not found" answer.
  if (auto allowed = grants::check(command, commands_->grant_of(command), caller, config_.hosts.production); !allowed) {
    return (*reply)(std::unexpected(allowed.error()));
  }

  nlohmann::json args = value.is_object() && value.contains("args") ? value["args"] : nlohmann::json::object();
  Invocation call{command, std::move(args), Reply([this, reply](Outcome outcome) {
                    // A command may finish on another thread, so its answer is posted to the main
                    // thread. The inner lambda is mutable because it moves the outcome out.
                    shell_.run_on_main([reply, outcome = std::move(outcome)]() mutable {
                      (*reply)(to_page_answer(std::move(outcome)));
                    });
                  })};
  if (!commands_->dispatch(std::move(call)))
    (*reply)(util::fail(util::ErrorKind::not_found, "Command " + command + " not found"));
}

}  // namespace app
