/*
 * Drives the main window's rules by hand, the way a web engine would, and checks what reaches the
 * engine, the system's handler, the log and the page. The fixture runs the program's real commands
 * on a headless shell and replaces only the engine with a recorder. Tests either play a whole load
 * or call a single hook, and flush the main thread before looking at navigations, because the
 * rules queue those there.
 */
#include "app/window_hooks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "app/auth_handoff.h"
#include "app/desktop.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "local_files/approvals.h"
#include "local_files/bridge_state.h"
#include "platform/headless_shell.h"
#include "tests/support/fake_main_window.h"
#include "tests/support/run_task.h"
#include "tests/support/temp_dir.h"
#include "util/log.h"

namespace app {
namespace {

using platform::LoadEvent;
using platform::PermissionAnswer;
using platform::PermissionKind;

// Records what the rules ask of the engine and shows nothing. Tests set the committed address
// themselves; it stays empty until they do, which the rules read as a window that has shown no
// page.
class FakeEngine final : public platform::WebEngine {
 public:
  void* widget() override { return nullptr; }
  void navigate(const std::string& url) override { navigations.push_back(url); }
  platform::ScriptId add_document_start_script(const std::string& source) override {
    // Scripts are kept by id, so a test can count how many are registered at once and notice a
    // second registration.
    scripts[next_id] = source;
    return next_id++;
  }
  void remove_script(platform::ScriptId id) override { scripts.erase(id); }
  void evaluate(const std::string& script) override { evaluated.push_back(script); }
  void call_function(const std::string&, const std::vector<std::pair<std::string, std::string>>&) override {}
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
  void toggle_inspector() override {}
  std::string committed_uri() const override { return committed; }

  std::vector<std::string> navigations;
  std::map<platform::ScriptId, std::string> scripts;
  platform::ScriptId next_id = 1;
  std::vector<std::string> evaluated;
  std::string committed;
};

// The query is there on purpose: log lines must lose it, while the command that returns the app's
// address must keep it.
constexpr const char* kApp = "https://dalmet.app/start?session=secret";

// The members are declared in the order they depend on each other, since they are destroyed in
// reverse: the rules and commands go before the engine and the shell, those before the runtime,
// and the directory with the log goes last.
class WindowRulesTest : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  platform::Runtime runtime{1, 1, util::Log(dir.path() / "log")};
  std::vector<std::string> opened;
  platform::HeadlessShell shell{runtime, [this] {
                                  platform::HeadlessShell::Hooks hooks;
                                  // Addresses handed to the system's handler end up in a list here
                                  // and no browser is started.
                                  hooks.open_url = [this](const std::string& url) -> util::Expected<void> {
                                    opened.push_back(url);
                                    return {};
                                  };
                                  return hooks;
                                }()};
  FakeEngine engine;
  std::shared_ptr<const Commands> commands;
  std::shared_ptr<WindowRules> rules;

  void SetUp() override { build(nullptr); }
  // The program's commands and the window's rules, as start-up makes them, for a main window or none.
  void build(std::shared_ptr<platform::MainWindow> window) {
    SetupConfig config{platform::AppDirs{dir.path() / "data", dir.path() / "cache"}};
    // No bridge is started, so none exists until a test publishes its own; the first half of the
    // bridge test depends on that.
    config.start_bridge = false;
    config.app_url = kApp;
    config.window = std::move(window);
    commands = setup(shell, config);
    // The rules ask for the engine on each use through this function, so tests can change the fake
    // between calls.
    rules = std::make_shared<WindowRules>(
        shell, commands, [this] { return &engine; },
        WindowRulesConfig{*util::parse_url(kApp),
                          {},
                          true,
                          {{"https", "dalmet.app", 443}, {}},
                          "dalmet://localhost/sign-in.html",
                          "dalmet://localhost/unreachable.html"});
  }

  // The log is read from the file again on every call, so lines written by tasks show up as soon
  // as they are there.
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::ifstream in(dir.path() / "log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void flush_main() {
    // Waiting for an empty task lets the tasks queued before it run first.
    shell.run_on_main_and_wait([] {});
  }
  // The token holds only letters, digits and a hyphen; with any other character the rules would
  // make no offer and the bridge test would find no script.
  void publish_bridge() { commands->services().bridge->publish({"a1b2-c3", 4242, nullptr}); }
  // Plays one accepted load in the engine's order. The committed address changes between the
  // started and the committed event, so during the start the rules still see the earlier page. A
  // refused document stops the load at the first step, but the failed assertion returns only from
  // this helper, not from the test.
  void load(const std::string& uri) {
    ASSERT_TRUE(rules->on_document(uri)) << uri;
    rules->on_load(LoadEvent::started, uri);
    engine.committed = uri;
    rules->on_load(LoadEvent::committed, uri);
    rules->on_load(LoadEvent::finished, uri);
  }
  // The page's answer to one call: "ok <json>" or "error <sentence>".
  std::string call(const std::string& claimed_origin, const std::string& command, nlohmann::json args = {}) {
    // The promise is shared with the reply, so an answer that comes after the ten seconds still
    // finds it alive.
    auto answer = std::make_shared<std::promise<std::string>>();
    auto answered = answer->get_future();
    platform::PageMessage message{
        {{"origin", claimed_origin}, {"command", command}, {"args", args}},
        [answer](util::Expected<std::string> a) { answer->set_value(a ? "ok " + *a : "error " + a.error().sentence); }};
    rules->on_message(std::move(message));
    // A command that runs as a task answers through the main thread once it is done.
    if (answered.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "unanswered";
    return answered.get();
  }
};

TEST_F(WindowRulesTest, TopFrameDocumentsOutsideTheAppAreRefusedAndTheWindowStays) {
  struct Case {
    const char* page;
    bool opened_outside;
  };
  const Case cases[] = {
      {"https://elsewhere.example/docs?q=private#top", true},
      {"http://127.0.0.1:4000/redirected?to=there", true},
      {"mailto:someone@example.com", true},
      {"data:text/html,hello", false},
      {"file:///etc/passwd", false},
      {"dalmet://other/sign-in.html", false},
      {"not an address", false},
  };
  // With a page committed first, a refusal must leave the window alone; without it the first
  // refused address would bring up the sign-in page.
  load("https://dalmet.app/chat/1");
  for (const auto& c : cases) {
    opened.clear();
    EXPECT_FALSE(rules->on_document(c.page)) << c.page;
    EXPECT_EQ(opened, c.opened_outside ? std::vector<std::string>{c.page} : std::vector<std::string>{}) << c.page;
    EXPECT_EQ(log_lines().back(), "not the app's page, leaving it: " + std::string(util::without_query(c.page)));
  }
  // Navigations are queued on the main thread, so an empty list proves nothing until the queue has
  // run.
  flush_main();
  // Nothing sends the window anywhere: it keeps the app's page it showed.
  EXPECT_TRUE(engine.navigations.empty());
  // The app's own pages and the built-in pages are shown.
  for (const char* page :
       {"https://dalmet.app/chat/7", "https://dalmet.app:443/", "dalmet://localhost/sign-in.html", "about:blank"}) {
    // Port 443 is the default for https, so the address that spells it out still counts as the
    // app's.
    EXPECT_TRUE(rules->on_document(page)) << page;
  }
}

TEST_F(WindowRulesTest, AWindowThatShowsNothingYetGetsTheSignInPageOnce) {
  // The app's address redirects out of the app before anything was shown.
  EXPECT_FALSE(rules->on_document("https://elsewhere.example/login"));
  flush_main();
  EXPECT_EQ(engine.navigations, std::vector<std::string>{"dalmet://localhost/sign-in.html"});
  EXPECT_EQ(opened, std::vector<std::string>{"https://elsewhere.example/login"});
  load("dalmet://localhost/sign-in.html");
  // The sign-in page is committed now, so the same refusal adds no navigation and the count stays
  // at one.
  EXPECT_FALSE(rules->on_document("https://elsewhere.example/login"));
  flush_main();
  EXPECT_EQ(engine.navigations.size(), 1u);
}

// An app page that cannot be loaded at all gives way to the built-in page that says so; the reason goes to
// the log, the address's query does not. A built-in page that fails is not loaded again.
TEST_F(WindowRulesTest, AnAppThatCannotBeReachedGetsTheBuiltInPage) {
  rules->on_unreachable(kApp, "Could not connect to dalmet.app: Connection refused");
  flush_main();
  EXPECT_EQ(engine.navigations, std::vector<std::string>{"dalmet://localhost/unreachable.html"});
  EXPECT_EQ(log_lines().back(),
            "cannot reach https://dalmet.app/start: Could not connect to dalmet.app: Connection refused");
  // The failure is logged like the first, but the count stays at one: answering it with the same
  // page could repeat without end.
  rules->on_unreachable("dalmet://localhost/unreachable.html", "not found");
  flush_main();
  EXPECT_EQ(engine.navigations.size(), 1u);
}

// The hook is called directly, because load() would stop at the second address, which on_document
// refuses. The flag is set again in each round, so each start has to clear it on its own.
TEST_F(WindowRulesTest, EveryLoadStartResetsTheApprovalView) {
  auto& approvals = *commands->services().approvals;
  for (const char* page : {"https://dalmet.app/", "https://elsewhere.example/"}) {
    approvals.set_ui_ready(true);
    rules->on_load(LoadEvent::started, page);
    EXPECT_FALSE(approvals.ui_ready()) << page;
  }
}

TEST_F(WindowRulesTest, TheBridgeIsOfferedToTheAppsOriginOnly) {
  load("https://dalmet.app/chat/1?x=1");
  // No bridge is published yet, so the page counts as loaded but nothing is registered or
  // evaluated.
  EXPECT_TRUE(engine.evaluated.empty());
  EXPECT_TRUE(engine.scripts.empty());
  EXPECT_EQ(log_lines().back(), "page loaded: https://dalmet.app/chat/1");

  publish_bridge();
  // In this load on_document registers the script, the started event finds the flag set and adds
  // nothing, and the finished event evaluates the same text once.
  load("https://dalmet.app/chat/2");
  // One document-start offer for every later document, and one for the page that has just loaded; both
  // name the app's origins only, which the isolated world compares with the committed document's.
  ASSERT_EQ(engine.scripts.size(), 1u);
  const std::string& offer = engine.scripts.begin()->second;
  // The port comes before the token because the JSON object writes its keys in sorted order.
  EXPECT_NE(offer.find(R"((["https://dalmet.app"], {"port":4242,"token":"a1b2-c3"}))"), std::string::npos) << offer;
  EXPECT_EQ(engine.evaluated, std::vector<std::string>{offer});
  auto lines = log_lines();
  EXPECT_EQ(lines[lines.size() - 2], "page loaded: https://dalmet.app/chat/2");
  EXPECT_EQ(lines.back(), "injected __DALMET_BRIDGE__ into page");

  // The built-in page is the program's, not the hosted app's: loaded, but told nothing of the bridge.
  load("dalmet://localhost/sign-in.html");
  EXPECT_EQ(log_lines().back(), "page loaded: dalmet://localhost/sign-in.html");
  // Both counts stay at one: the built-in page passes the destination test, as its log line shows,
  // but its origin is not among the app's.
  EXPECT_EQ(engine.evaluated.size(), 1u);
  EXPECT_EQ(engine.scripts.size(), 1u);
}

// In the second case the channel is stable, so the two dev hosts are missing although the
// configuration has them. In the third, dev.dalmet.app is both the app's address and a dev host
// and is listed once, in first place.
TEST_F(WindowRulesTest, TheAppsOriginsFollowTheChannel) {
  navigation::AppHosts hosts{{"https", "dalmet.app", 443}, {"dev.dalmet.app", "preview.dalmet.app"}};
  struct Case {
    const char* app;
    bool stable;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"https://dalmet.app/start", true, {"https://dalmet.app"}},
      {"http://localhost:3000/", true, {"http://localhost:3000", "https://dalmet.app"}},
      {"https://dev.dalmet.app/",
       false,
       {"https://dev.dalmet.app", "https://dalmet.app", "https://preview.dalmet.app"}},
  };
  for (const auto& c : cases) {
    // Listing origins reads only the configuration, so these rules can do without an engine.
    WindowRules rules(shell, commands, [] { return nullptr; },
                      {*util::parse_url(c.app),
                       {},
                       c.stable,
                       hosts,
                       "dalmet://localhost/sign-in.html",
                       "dalmet://localhost/unreachable.html"});
    EXPECT_EQ(rules.app_origins(), c.expected) << c.app;
    auto shell_origins = c.expected;
    // The program's own origin comes last, after all of the app's.
    shell_origins.push_back("dalmet://localhost");
    EXPECT_EQ(rules.shell_origins(), shell_origins) << c.app;
  }
}

TEST_F(WindowRulesTest, TheMicrophoneGoesToTheCommittedAppPageOnly) {
  // Nothing has been committed yet, so there is no origin to compare and the answer is a refusal.
  EXPECT_EQ(rules->on_permission(PermissionKind::microphone), PermissionAnswer::deny);
  load("https://dalmet.app/chat");
  EXPECT_EQ(rules->on_permission(PermissionKind::microphone), PermissionAnswer::allow);
  // Even the app's own page gets no automatic answer for the camera.
  EXPECT_EQ(rules->on_permission(PermissionKind::camera), PermissionAnswer::ask);
  // Between a new load's start and its commit the earlier page's origin no longer counts.
  rules->on_load(LoadEvent::started, "https://dalmet.app/next");
  EXPECT_EQ(rules->on_permission(PermissionKind::microphone), PermissionAnswer::deny);
  load("dalmet://localhost/sign-in.html");
  // A commit alone is not enough; the committed page must have the app's origin, and the built-in
  // page has not.
  EXPECT_EQ(rules->on_permission(PermissionKind::microphone), PermissionAnswer::deny);
  EXPECT_EQ(log_lines().back(), "refused microphone outside the app origin");
}

// Each case sets the committed address directly, since on_message asks the engine for it and does
// not use the origin that the load events keep. "no main window" shows that the call passed the
// check and reached the command, because the fixture was built without a window. The name with the
// extra underscore is refused by the check, so the dispatcher's "not found" is never seen.
TEST_F(WindowRulesTest, CallsAreCheckedAgainstTheCommittedOrigin) {
  struct Case {
    const char* committed;
    const char* claimed;
    const char* command;
    std::string expected;
  };
  const Case cases[] = {
      {"https://dalmet.app/chat", "https://dalmet.app", "cmd_list_attached", R"(ok {"ok":[]})"},
      {"https://dalmet.app/chat", "https://dalmet.app", "cmd_get_app_url",
       "error Command cmd_get_app_url not allowed by ACL"},
      {"dalmet://localhost/sign-in.html", "dalmet://localhost", "cmd_get_app_url",
       R"(ok {"ok":"https://dalmet.app/start?session=secret"})"},
      {"dalmet://localhost/sign-in.html", "dalmet://localhost", "cmd_sign_in", "error no main window"},
      // A page that claims another origin than the one committed gets nothing.
      {"https://elsewhere.example/", "https://dalmet.app", "cmd_list_attached",
       "error Command cmd_list_attached not allowed by ACL"},
      {"https://dalmet.app/chat", "https://elsewhere.example", "cmd_list_attached",
       "error Command cmd_list_attached not allowed by ACL"},
      {"https://dalmet.app/chat", "dalmet://localhost", "cmd_get_app_url",
       "error Command cmd_get_app_url not allowed by ACL"},
      {"", "https://dalmet.app", "cmd_list_attached", "error Command cmd_list_attached not allowed by ACL"},
      {"https://dalmet.app/chat", "https://dalmet.app", "cmd_list_attached_",
       "error Command cmd_list_attached_ not allowed by ACL"},
  };
  for (const auto& c : cases) {
    engine.committed = c.committed;
    // The scope is sent with every call, also to commands whose expected answer does not depend on
    // it.
    EXPECT_EQ(call(c.claimed, c.command, {{"scope", "chat-1"}}), c.expected) << c.committed << " " << c.command;
  }
}

// A listing's answer is written as JSON text once, inside the envelope the page's promise receives: these
// are the bytes the page gets.
TEST_F(WindowRulesTest, AWrittenAnswerReachesThePageByteForByte) {
  // The name has a space, quotes and a two-byte UTF-8 character, so both the escaping and the
  // bytes left unescaped are covered.
  const auto file = dir.write("files/a \"q\" \xC3\xA9.txt", "hello");
  const auto folder = file.parent_path().string();
  // The folder's path is pasted into the expected JSON as it stands, which is right only when it
  // contains nothing that JSON would escape.
  ASSERT_EQ(folder.find_first_of("\"\\"), std::string::npos) << folder;
  ASSERT_TRUE((*commands->services().files.store)->attach("chat-1", folder));
  // One billion seconds after the epoch is 2001-09-09T01:46:40 UTC, the time expected below. The
  // times are set after the file is written, because creating it changes the folder's modification
  // time.
  const timespec times[] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  for (const auto& path : {file.string(), folder}) ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat info {};
  // A folder's size depends on the file system, so it is read from the disk; the file's is 5, the
  // length of "hello".
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  load("https://dalmet.app/chat");
  const std::string name = "a \\\"q\\\" \xC3\xA9.txt";  // as JSON writes it: quotes escaped, UTF-8 kept
  const std::string modified = "\"modified\":\"2001-09-09T01:46:40+00:00\"";
  // The listing starts with the folder itself, whose extension is null, and then gives the file.
  // The "ok" envelope stands around text that is already written and must not be escaped a second
  // time.
  EXPECT_EQ(call("https://dalmet.app", "cmd_list_dir", {{"scope", "chat-1"}, {"path", folder}}),
            "ok {\"ok\":[{\"name\":\"files\",\"path\":\"" + folder +
                "\",\"is_dir\":true,\"size\":" + std::to_string(info.st_size) + "," + modified +
                ",\"extension\":null},{\"name\":\"" + name + "\",\"path\":\"" + folder + "/" + name +
                "\",\"is_dir\":false,\"size\":5," + modified + ",\"extension\":\"txt\"}]}");
}

TEST_F(WindowRulesTest, SignInNavigationsShowTheBuiltInPage) {
  // An ordinary page of the app is let through; its one trace is the log line without the query.
  EXPECT_TRUE(rules->on_navigation("https://dalmet.app/chat?secret=1"));
  // The fixture configures no provider origins, so this address has to be recognised without them.
  EXPECT_FALSE(rules->on_navigation("https://api.workos.com/sso/authorize?client=1"));
  flush_main();
  EXPECT_EQ(engine.navigations, std::vector<std::string>{"dalmet://localhost/sign-in.html"});
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 3u);
  // The line about the sign-in page is written before the navigation is queued, so it directly
  // follows the line for the navigation that caused it.
  EXPECT_EQ(lines[lines.size() - 3], "on_navigation: https://dalmet.app/chat");
  EXPECT_EQ(lines[lines.size() - 2], "on_navigation: https://api.workos.com/sso/authorize");
  EXPECT_EQ(lines.back(), "showing sign-in page");
}

TEST_F(WindowRulesTest, AWaitingSessionIsHandedToTheWebViewOnce) {
  auto window = std::make_shared<test_support::FakeMainWindow>();
  // Replaces the commands and rules that SetUp made for no window. The reference to the pending
  // session has to be taken after this, as it points into the new commands.
  build(window);
  auto& pending = commands->services().sign_in.pending;
  pending->store({"", "lax", {{"session", "s3cr3t", false}}, false});

  EXPECT_FALSE(rules->on_navigation("https://api.workos.com/sso/authorize?client=1"));
  // The session is applied by a spawned task, so the test waits until both calls have been
  // recorded.
  ASSERT_TRUE(test_support::wait_for([&] { return window->calls().size() == 2; }));
  // The cookie is set before the navigation, so the app's page is requested with the session
  // already in place.
  EXPECT_EQ(window->calls(), (std::vector<std::string>{"cookies 1", "navigate " + std::string(kApp)}));
  EXPECT_EQ(window->cookies().at(0).domain, "dalmet.app");
  EXPECT_FALSE(pending->take());

  // Used once: the next way to the provider finds nothing waiting and gets the sign-in page.
  EXPECT_FALSE(rules->on_navigation("https://auth.example.com/login"));
  flush_main();
  // The engine sees just this one navigation; the earlier one went through the fake main window.
  EXPECT_EQ(engine.navigations, std::vector<std::string>{"dalmet://localhost/sign-in.html"});
  EXPECT_EQ(log_lines().back(), "showing sign-in page");
}

TEST_F(WindowRulesTest, TheLocalAppsCallbackIsFetchedByTheProgram) {
  // Only the app's address differs from the fixture's rules. The commands, log and engine are
  // shared, so the results of both can be read in the same places.
  auto local = std::make_shared<WindowRules>(
      shell, commands, [this] { return &engine; },
      WindowRulesConfig{*util::parse_url("http://localhost:3999/"),
                        {},
                        true,
                        {{"https", "dalmet.app", 443}, {}},
                        "dalmet://localhost/sign-in.html",
                        "dalmet://localhost/unreachable.html"});
  EXPECT_FALSE(local->on_navigation("http://localhost:3999/callback/simple-auth?code=secret"));
  // Another origin's callback, or one without a query, is an ordinary navigation.
  EXPECT_TRUE(local->on_navigation("http://localhost:3999/callback/simple-auth"));
  // The same address is ordinary to the fixture's rules, whose app lives on another origin.
  EXPECT_TRUE(rules->on_navigation("http://localhost:3999/callback/simple-auth?code=secret"));
  ASSERT_TRUE(test_support::wait_for([&] {
    auto lines = log_lines();
    return !lines.empty() && lines.back().starts_with("auth bootstrap failed: connect: ");
  }));
  auto lines = log_lines();
  // The fetch is logged without its query, so the code does not reach the log.
  EXPECT_NE(std::ranges::find(lines, "auth bootstrap: fetching http://localhost:3999/callback/simple-auth"),
            lines.end());
  // The program made the request itself, so neither the sign-in page nor the callback was loaded
  // in the window.
  EXPECT_TRUE(engine.navigations.empty());
}

TEST(FirstPage, OnlyTheFirstSixteenBytesDecide) {
  test_support::TempDir dir;
  const util::Log log(dir.path() / "log");
  const std::string sign_in = "dalmet://localhost/sign-in.html";
  struct Case {
    std::string app;
    std::string expected;  // the first page, or the failure
  };
  const Case cases[] = {
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://127.0.0.1:8080/app?user=me", "http://127.0.0.1:8080/app?user=me"},
      {"http://localhost", "http://localhost"},
      {"http://localhos", sign_in},
      {"http://localhost.example.com/", "http://localhost.example.com/"},
      {"https://localhost:3000", sign_in},
      {"HTTP://localhost:3000", sign_in},
      {"https://dalmet.app", sign_in},
      {"http://localhost:99999", "invalid app URL http://localhost:99999: invalid port number"},
  };
  for (const auto& c : cases) {
    auto page = first_page(c.app, sign_in, log);
    // The page and the failure sentence share one column, so a failure in place of a page shows up
    // as a mismatch.
    EXPECT_EQ(page ? *page : page.error().sentence, c.expected) << c.app;
  }
  std::ifstream written(dir.path() / "log");
  std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  // The line break right after the path shows that the logged address ends there; the next check
  // looks for the query in the whole log.
  EXPECT_NE(text.find("initial window URL: http://127.0.0.1:8080/app\n"), std::string::npos);
  EXPECT_EQ(text.find("user=me"), std::string::npos) << "a log line names the query";
  EXPECT_EQ(window_title(channel::Channel::Stable), "Dalmet");
  EXPECT_EQ(window_title(channel::Channel::Dev), "Dalmet Dev");
}

}  // namespace
}  // namespace app
