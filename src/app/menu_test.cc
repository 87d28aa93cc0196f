/*
 * Checks the built menu as lists of text and the handler by what its hooks record. Submenus are
 * turned into lines and compared as whole lists, so a missing, extra or moved item shows. The zoom
 * scripts are run by node, and the handler works on a headless shell whose hooks note opened
 * addresses and dialogs, next to lists of scripts and saves.
 */
#include "app/menu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "platform/headless_shell.h"
#include "tests/support/temp_dir.h"
#include "util/log.h"

namespace app::menu {
namespace {

using platform::MenuItem;

// Writes each item as its label, its identifier in brackets and its accelerator, leaving out what
// is empty, as in "Reload [reload] CmdOrCtrl+R"; a separator becomes "---".
std::vector<std::string> labels(const platform::Submenu& submenu) {
  std::vector<std::string> out;
  for (const auto& item : submenu.items) {
    out.push_back(item.kind == MenuItem::Kind::separator
                      ? "---"
                      : item.label + (item.id.empty() ? "" : " [" + item.id + "]") +
                            (item.accelerator.empty() ? "" : " " + item.accelerator));
  }
  return out;
}

// Both saved values are tried, so a first mark fixed at on or off would fail one round.
TEST(Menu, StableBuildOffersUpdatesAndTheSavedChoice) {
  for (bool saved : {false, true}) {
    auto built = build_menu(channel::Channel::Stable, [saved] { return Settings{saved}; });
    ASSERT_EQ(built.bar.submenus.size(), 5u);
    std::vector<std::string> titles;
    for (const auto& s : built.bar.submenus) titles.push_back(s.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Dalmet", "Edit", "View", "Window", "Help"}));
    EXPECT_EQ(labels(built.bar.submenus[0]),
              (std::vector<std::string>{"Dalmet", "Check for Updates\u2026 [check_updates]",
                                        "Release Candidates [release_candidates]", "---", "Quit Dalmet"}));
    // The size counts bytes: 17 for the ASCII text and 3 for the ellipsis in UTF-8.
    EXPECT_EQ(built.bar.submenus[0].items[1].label.size(), 20u);
    ASSERT_TRUE(built.release_candidates);
    // Compares pointers: the item must hold the very mark that the handler gets, not one with an
    // equal value.
    EXPECT_EQ(built.bar.submenus[0].items[2].mark, built.release_candidates);
    EXPECT_EQ(built.release_candidates->checked.load(), saved);
  }
}

// The loader throws, so a read of the settings would fail the test.
TEST(Menu, DevBuildHasNoUpdateItemsAndReadsNoSettings) {
  auto built = build_menu(channel::Channel::Dev, []() -> Settings { throw std::logic_error("settings read"); });
  EXPECT_FALSE(built.release_candidates);
  EXPECT_EQ(labels(built.bar.submenus[0]), (std::vector<std::string>{"Dalmet Dev", "---", "Quit Dalmet Dev"}));
  EXPECT_EQ(labels(built.bar.submenus[2]),
            (std::vector<std::string>{"Reload [reload] CmdOrCtrl+R", "Force Reload [force_reload] CmdOrCtrl+Shift+R",
                                      "---", "Actual Size [actual_size] CmdOrCtrl+0",
                                      "Zoom In [zoom_in] CmdOrCtrl+Plus", "Zoom Out [zoom_out] CmdOrCtrl+Minus", "---",
                                      "Toggle Full Screen", "Toggle Developer Tools [dev_tools] CmdOrCtrl+Alt+I"}));
  EXPECT_EQ(labels(built.bar.submenus[3]), std::vector<std::string>{"Minimize"});
  EXPECT_EQ(labels(built.bar.submenus[4]), std::vector<std::string>{"Open Dalmet Dev in Browser [open_in_browser]"});
  EXPECT_EQ(built.bar.submenus[1].items.size(), 7u);
}

// The zoom scripts run against a stand-in page body, so a slip in them shows as a wrong zoom.
TEST(Menu, ZoomStepsByATenthAndNeverBelowAHalf) {
  test_support::TempDir dir;
  std::string program = "const document = {body: {style: {zoom: ''}}}; const out = [];\n";
  // The steps share one page body: two up to 1.2, a reset to 1, five down to 0.5, and a sixth that
  // must stay there.
  for (const char* id :
       {"zoom_in", "zoom_in", "actual_size", "zoom_out", "zoom_out", "zoom_out", "zoom_out", "zoom_out", "zoom_out"}) {
    program += script_for(id) + ";\nout.push(document.body.style.zoom);\n";
  }
  // Rounding hides binary fractions such as 0.7000000000000001, which repeated steps of 0.1 leave
  // behind.
  program += "console.log(out.map((z) => Number(z).toFixed(2)).join(' '));\n";
  auto script = dir.write("zoom.js", program);
  std::string command = "node " + script.string();
  // pclose runs on an early return as well, and before dir goes, as the pipe is declared later.
  std::unique_ptr<FILE, decltype(&pclose)> pipe(::popen(command.c_str(), "r"), &pclose);
  ASSERT_TRUE(pipe);
  char buffer[256] = {};
  // popen succeeds once a shell has started, so a machine without node fails here, with no line to
  // read.
  ASSERT_TRUE(std::fgets(buffer, sizeof buffer, pipe.get()));
  EXPECT_EQ(std::string(buffer), "1.10 1.20 1.00 0.90 0.80 0.70 0.60 0.50 0.50\n");
  EXPECT_EQ(script_for("reload"), "window.location.reload()");
  EXPECT_EQ(script_for("force_reload"), "window.location.reload()");
}

// One long run in which later steps build on earlier ones: the mark, in_file and the recorded
// lists carry over.
TEST(Menu, HandlerActsOnTheProgramsItemsOnly) {
  test_support::TempDir dir;
  platform::Runtime runtime{1, 1, util::Log(dir.path() / "log")};
  std::vector<std::string> opened;
  platform::HeadlessShell::Hooks hooks;
  hooks.open_url = [&opened](const std::string& url) -> util::Expected<void> {
    opened.push_back(url);
    return util::fail(util::ErrorKind::unavailable, "no browser");
  };
  std::vector<platform::MessageDialog> dialogs;
  hooks.dialog = [&dialogs](const platform::MessageDialog& dialog) -> std::optional<bool> {
    dialogs.push_back(dialog);
    return true;
  };
  platform::HeadlessShell shell{runtime, hooks};
  auto updates = std::make_shared<const updater::UpdaterConfig>();
  std::vector<std::string> evaluated;
  bool has_window = false;
  std::vector<bool> saves;
  std::string save_failure;
  auto mark = std::make_shared<platform::CheckMark>();
  MenuActions actions;
  // The lambdas capture by reference, so changing has_window, save_failure or in_file later
  // reaches the copies of actions inside the handlers.
  actions.evaluate = [&](const std::string& script) {
    if (has_window) evaluated.push_back(script);
    return has_window;
  };
  bool in_file = false;
  actions.save_settings = [&](const Settings& s) -> util::Expected<void> {
    // Recorded before the failure check, so a refused save counts too, while in_file changes on
    // success only.
    saves.push_back(s.releaseCandidates);
    if (!save_failure.empty()) return util::fail(util::ErrorKind::denied, save_failure);
    in_file = s.releaseCandidates;
    return {};
  };
  actions.load_settings = [&] { return Settings{in_file}; };
  auto handle = setup_menu_handler(shell, "https://dalmet.app", mark, updates, actions);

  handle("zoom_in");  // no main window yet: nothing happens
  has_window = true;
  // Only two of these reach the page: dev_tools has no hook yet, "Reload" differs from "reload" in
  // case, and "unknown" matches nothing.
  for (const char* id : {"reload", "actual_size", "dev_tools", "Reload", "unknown"}) handle(id);
  EXPECT_EQ(evaluated, (std::vector<std::string>{"window.location.reload()", "document.body.style.zoom = '1'"}));

  // No browser could be opened: the user is told, with the address to open by hand.
  handle("open_in_browser");
  EXPECT_EQ(opened, std::vector<std::string>{"https://dalmet.app"});

  mark->checked = true;  // the shell has flipped it before the handler runs
  handle("release_candidates");
  EXPECT_TRUE(mark->checked);
  // A choice that cannot be saved is not shown as made: the mark goes back to what the file holds.
  save_failure = "cannot save settings: Permission denied";
  // Off is chosen while in_file is still true from the first save, so the mark must return to on.
  mark->checked = false;
  handle("release_candidates");
  EXPECT_TRUE(mark->checked);
  EXPECT_EQ(saves, (std::vector<bool>{true, false}));
  std::ifstream log(dir.path() / "log");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}),
            "could not open https://dalmet.app outside the app: no browser\n"
            "release candidates setting not saved: cannot save settings: Permission denied\n");
  // Lets the main thread reach an empty task first, so that dialogs queued before it are counted.
  shell.run_on_main_and_wait([] {});
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].title, "Dalmet could not open an address");
  EXPECT_EQ(dialogs[0].message,
            "It could not be handed to another program: no browser.\n\nTo go on, open it in your browser by "
            "hand:\nhttps://dalmet.app");
  EXPECT_EQ(dialogs[1].title, "Your choice was not saved");
  EXPECT_EQ(dialogs[1].message, "Release Candidates stays on: cannot save settings: Permission denied.");
  for (const auto& dialog : dialogs) EXPECT_TRUE(dialog.cancel_label.empty()) << "a notice asks nothing";

  // A Dev build's handler holds no mark and saves nothing.
  auto dev = setup_menu_handler(shell, "https://dalmet.app", nullptr, updates, actions);
  // The null mark closes the branch before save_settings, so the count stays at two.
  dev("release_candidates");
  EXPECT_EQ(saves.size(), 2u);

  // Where the window has its own way to reload (back to the app after a page that could not be reached)
  // and a web inspector, the items use them.
  std::vector<std::string> done;
  // The earlier handlers hold their own copies of actions, so these hooks need a new handler to
  // take effect.
  actions.reload = [&done] { done.push_back("reload"); };
  actions.toggle_dev_tools = [&done] { done.push_back("inspector"); };
  auto desktop = setup_menu_handler(shell, "https://dalmet.app", mark, updates, actions);
  evaluated.clear();
  for (const char* id : {"reload", "force_reload", "dev_tools", "zoom_out"}) desktop(id);
  EXPECT_EQ(done, (std::vector<std::string>{"reload", "reload", "inspector"}));
  EXPECT_EQ(evaluated, std::vector<std::string>{script_for("zoom_out")});
}

}  // namespace
}  // namespace app::menu
