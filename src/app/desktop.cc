/*
 * Turns the start-up values and the built-in context into a main window with its menu, update
 * checks and page rules. setup_desktop checks the app address before it makes anything, then
 * builds the services, the menu and the rules, and only then the window, which takes the rules as
 * hooks. first_page chooses what the window opens on; with an embedded server that page is held
 * back until the server reports ready. Failures come back as an Expected error, and on success the
 * caller receives the shared services that running tasks go on using.
 */
#include "app/desktop.h"

#include "app/dispatcher.h"
#include "app/grants.h"
#include "app/menu.h"
#include "app/navigation.h"
#include "app/server_runner.h"
#include "app/setup.h"
#include "app/sign_in.h"
#include "app/updater.h"
#include "app/window_hooks.h"
#include "util/log.h"

namespace app {
namespace {

constexpr std::string_view kSignInAsset = "/sign-in.html";
constexpr std::string_view kUnreachableAsset = "/unreachable.html";
constexpr std::string_view kBlankPage = "about:blank";

// Shared by first_page and setup_desktop, so a bad address reads the same whichever of them finds
// it.
std::string invalid_app_url(const std::string& app_url, const std::string& reason) {
  return "invalid app URL " + app_url + ": " + reason;
}

// The program updates the folder it was started from, as a whole.
std::shared_ptr<updater::UpdaterConfig> updater_config(const AppContext& context) {
  // Calling front() on an empty list is undefined, so the context must carry at least one
  // endpoint.
  auto config = std::make_shared<updater::UpdaterConfig>();
  config->stable_feed = context.updater.endpoints.front();
  config->release_candidate_feed = context.updater.release_candidate_feed;
  config->pubkey = context.updater.pubkey;
  config->require_signed_version = context.updater.require_signed_version;
  config->running_version = context.version;
  // The error_code overload does not throw: if the link cannot be read, program is an empty path
  // and so is install_dir.
  std::error_code error;
  config->program = std::filesystem::read_symlink("/proc/self/exe", error);
  config->install_dir = config->program.parent_path();
  config->client = {context.package_name + "/" + context.version, context.trusted_test_certificate};
  return config;
}

}  // namespace

util::Expected<std::string> first_page(const std::string& app_url, const std::string& sign_in_page,
                                       const util::Log& log) {
  std::string_view head = std::string_view(app_url).substr(0, 16);
  if (head == "http://localhost" || head == "http://127.0.0.1") {
    log.write("local dev: skipping sign-in, loading app directly");
    // Parsing only decides whether the address is usable; the text is returned as it was given.
    auto parsed = util::parse_url(app_url);
    if (!parsed)
      return util::fail(util::ErrorKind::invalid_argument, invalid_app_url(app_url, parsed.error().sentence));
    log.write("initial window URL: " + std::string(util::without_query(app_url)));
    return app_url;
  }
  log.write("initial window URL: " + sign_in_page);
  return sign_in_page;
}

// Any channel that is not Stable gets the Dev title.
std::string window_title(channel::Channel channel) {
  return channel == channel::Channel::Stable ? "Dalmet" : "Dalmet Dev";
}

util::Expected<Desktop> setup_desktop(platform::GtkShell& shell, const AppContext& context, StartValues start) {
  auto dirs = platform::AppDirs::from_environment();
  auto app_url = util::parse_url(start.app_url);
  if (!app_url)
    return util::fail(util::ErrorKind::invalid_argument, invalid_app_url(start.app_url, app_url.error().sentence));
  bool stable = start.built_in.channel == channel::Channel::Stable;
  std::string sign_in_page = context.own_origin + std::string(kSignInAsset);
  std::string unreachable_page = context.own_origin + std::string(kUnreachableAsset);
  WindowRulesConfig rules_config{*app_url, start.auth_origins, stable, context.hosts, sign_in_page, unreachable_page};
  SetupConfig config{dirs};
  config.app_url = start.app_url;
  // Must be read before rules_config is moved into WindowRules further down.
  config.bridge_origins = shell_origins(rules_config);
  config.window = shell.main_window();
  if (context.sign_in_wait) config.sign_in.listener.wait = *context.sign_in_wait;
  // Told once the window exists: the dialog waits on the main loop, which runs the window's creation first.
  config.store_failed = [&shell](const std::string& reason) {
    platform::MessageDialog notice{"Dalmet cannot keep its data",
                                   "Folders cannot be attached to chats, or used, until this is fixed: " + reason + ".",
                                   "OK", "", platform::MessageKind::error};
    shell.show_message_dialog(std::move(notice), [](bool) {});
  };
  shell.on_open_url_failed(
      [&shell](const std::string& url, const std::string& reason) { navigation::not_opened(shell, url, reason); });
  // The two references below point into this local value, so a callback that outlives the function
  // needs its own copy of the shared pointer, not the reference.
  Desktop desktop{setup(shell, config), updater_config(context), std::make_shared<server_runner::ServerState>()};
  const auto& commands = desktop.commands;
  const auto& updates = desktop.updates;

  auto menu = menu::build_menu(start.built_in.channel);
  menu::MenuActions actions;
  // The engine is looked up at each call because the menu is set before the window is created.
  // False tells the menu that there was no engine to run the script.
  actions.evaluate = [&shell](const std::string& script) {
    auto* engine = shell.main_engine();
    if (engine) engine->evaluate(script);
    return engine != nullptr;
  };
  // The built-in page stands in for an app page that could not be reached: reloading it is trying the app
  // again, as is reloading a window that shows nothing yet.
  actions.reload = [&shell, app_url = start.app_url, unreachable_page] {
    auto* engine = shell.main_engine();
    if (!engine) return;
    auto shown = engine->committed_uri();
    if (shown.empty() || shown == unreachable_page) engine->navigate(app_url);
    else
      engine->evaluate(menu::script_for("reload"));
  };
  actions.toggle_dev_tools = [&shell] {
    if (auto* engine = shell.main_engine()) engine->toggle_inspector();
  };
  shell.set_menu_bar(std::move(menu.bar), menu::setup_menu_handler(shell, start.app_url, menu.release_candidates,
                                                                   updates, std::move(actions)));
  updater::start_background_checks(shell, updates, start.built_in.channel);

  auto first = first_page(start.app_url, sign_in_page, shell.runtime().log());
  if (!first) return std::unexpected(first.error());

  // Shared because the window's hooks take the rules too and go on needing them after this
  // function returns.
  auto rules = std::make_shared<WindowRules>(
      shell, commands, [&shell] { return shell.main_engine(); }, std::move(rules_config));

  platform::EngineSettings engine;
  engine.own_scheme = std::string(navigation::kOwnScheme);
  engine.assets = context.assets;
  engine.world = context.page_api.world;
  engine.handler = context.page_api.handler;
  // Takes its origins from the same rules object that the hooks use, so the script and the hooks
  // cannot work from different lists.
  engine.isolated_world_scripts = {isolated_world_script(context.page_api, rules->shell_origins())};
  engine.main_world_scripts = {context.page_api.main_world_script};
  engine.event_function = context.page_api.event_function;
  // Both folders must be known; with only one of them, neither is set and the engine keeps its
  // defaults.
  if (dirs.data && dirs.cache) {
    engine.data_directory = (*dirs.data / "web").string();
    engine.cache_directory = (*dirs.cache / "web").string();
  }
  if (context.trusted_test_certificate) {
    engine.trusted_certificate = context.trusted_test_certificate;
    engine.trusted_certificate_hosts = {"127.0.0.1", "localhost"};
  }
  engine.mock_capture_devices = context.mock_capture_devices;
  // In the development mode the window stays blank until the server answers as the child we started:
  // whatever else answers on its port must never get the app's page, nor the bridge with it.
  auto* embedded = std::get_if<config::EmbeddedConfig>(&start.mode);
  platform::WindowSettings window{
      std::string(grants::kMainWindow),           window_title(start.built_in.channel), 1440, 900, 1024, 640,
      embedded ? std::string(kBlankPage) : *first};
  if (auto created = shell.create_main_window(window, std::move(engine), WindowRules::hooks(rules)); !created) {
    return std::unexpected(created.error());
  }
  // Started after the window exists, since on_ready has to find an engine to navigate. The page is
  // copied into the callback because `first` ends with this function, and run_on_main brings the
  // navigation to the main thread. If the window has no engine by then, nothing happens.
  if (embedded) {
    server_runner::RunnerOptions runner;
    runner.on_ready = [&shell, page = *first] {
      shell.run_on_main([&shell, page] {
        if (auto* engine = shell.main_engine()) engine->navigate(page);
      });
    };
    shell.runtime().spawn(server_runner::start_server(desktop.server, *embedded, std::move(runner)));
  }
  return desktop;
}

}  // namespace app
