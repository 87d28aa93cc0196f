/*
 * Builds the menu bar and returns the function that acts on the identifier of a chosen item. The
 * two meet in the identifier strings, which must match exactly, and in the one CheckMark that the
 * Release Candidates item and the handler share. The handler tries the reload hook, then
 * script_for, then its own branches, and an identifier that none of them knows does nothing.
 */
#include "app/menu.h"

#include "app/navigation.h"
#include "app/updater.h"
#include "util/log.h"

namespace app::menu {

using platform::MenuItem;
using platform::MenuRole;

std::string menu_name(channel::Channel channel) {
  return channel == channel::Channel::Stable ? "Dalmet" : "Dalmet Dev";
}

BuiltMenu build_menu(channel::Channel channel, const std::function<Settings()>& load_settings) {
  BuiltMenu built;
  std::string name = menu_name(channel);
  // Hiding the application and its neighbours has no counterpart on a Linux desktop, so the application
  // submenu goes from the update items straight to Quit.
  platform::Submenu app{name, {MenuItem::predefined(MenuRole::about, name)}};
  // In a Dev build the mark stays null, which also closes the handler's release_candidates branch.
  if (channel == channel::Channel::Stable) {
    built.release_candidates = std::make_shared<platform::CheckMark>();
    built.release_candidates->checked = load_settings().releaseCandidates;
    app.items.push_back(MenuItem::normal("Check for Updates\u2026", "check_updates"));
    app.items.push_back(MenuItem::check("Release Candidates", "release_candidates", built.release_candidates));
  }
  app.items.push_back(MenuItem::separator());
  app.items.push_back(MenuItem::predefined(MenuRole::quit, "Quit " + name));

  platform::Submenu edit{
      "Edit",
      {MenuItem::predefined(MenuRole::undo), MenuItem::predefined(MenuRole::redo), MenuItem::separator(),
       MenuItem::predefined(MenuRole::cut), MenuItem::predefined(MenuRole::copy), MenuItem::predefined(MenuRole::paste),
       MenuItem::predefined(MenuRole::select_all)}};
  platform::Submenu view{"View",
                         {MenuItem::normal("Reload", "reload", "CmdOrCtrl+R"),
                          MenuItem::normal("Force Reload", "force_reload", "CmdOrCtrl+Shift+R"), MenuItem::separator(),
                          MenuItem::normal("Actual Size", "actual_size", "CmdOrCtrl+0"),
                          MenuItem::normal("Zoom In", "zoom_in", "CmdOrCtrl+Plus"),
                          MenuItem::normal("Zoom Out", "zoom_out", "CmdOrCtrl+Minus"), MenuItem::separator(),
                          MenuItem::predefined(MenuRole::full_screen, "Toggle Full Screen"),
                          MenuItem::normal("Toggle Developer Tools", "dev_tools", "CmdOrCtrl+Alt+I")}};
  platform::Submenu window{"Window", {MenuItem::predefined(MenuRole::minimize, "Minimize")}};
  platform::Submenu help{"Help", {MenuItem::normal("Open " + name + " in Browser", "open_in_browser")}};
  built.bar.submenus = {std::move(app), std::move(edit), std::move(view), std::move(window), std::move(help)};
  return built;
}

std::string script_for(const std::string& id) {
  if (id == "reload" || id == "force_reload") return "window.location.reload()";
  // An unset zoom is an empty string, read as 1, so the first step gives 1.1.
  if (id == "zoom_in") {
    return "document.body.style.zoom = (parseFloat(document.body.style.zoom || '1') + 0.1).toString()";
  }
  // The floor is applied after the subtraction: from 1, five steps lead to about 0.5, and a sixth
  // would give about 0.4 but is held at 0.5.
  if (id == "zoom_out") {
    return "document.body.style.zoom = Math.max(0.5, parseFloat(document.body.style.zoom || '1') - 0.1).toString()";
  }
  if (id == "actual_size") return "document.body.style.zoom = '1'";
  // Empty means that the item is no page script; the handler relies on this to go on to its other
  // branches.
  return "";
}

// The returned function keeps a reference to the shell, which must outlive it, and owns or shares
// the rest. evaluate, load_settings and save_settings must be set, since calling an empty
// std::function throws; reload and toggle_dev_tools may be left empty.
std::function<void(const std::string& id)> setup_menu_handler(platform::Shell& shell, std::string app_url,
                                                              std::shared_ptr<platform::CheckMark> release_candidates,
                                                              std::shared_ptr<const updater::UpdaterConfig> updates,
                                                              MenuActions actions) {
  return [&shell, app_url = std::move(app_url), release_candidates, updates = std::move(updates),
          actions = std::move(actions)](const std::string& id) {
    // Comes before script_for, which knows both identifiers too and would otherwise take them from
    // the hook.
    if ((id == "reload" || id == "force_reload") && actions.reload) {
      actions.reload();
    } else if (auto script = script_for(id); !script.empty()) {
      actions.evaluate(script);  // no main window, or a page that cannot take it: nothing to do
    } else if (id == "dev_tools") {
      if (actions.toggle_dev_tools) actions.toggle_dev_tools();
    } else if (id == "check_updates") {
      shell.runtime().spawn(updater::check(shell, updates, updater::CheckMode::interactive));
    } else if (id == "open_in_browser") {
      if (auto address = util::parse_url(app_url)) navigation::open_outside(shell, *address);
    } else if (id == "release_candidates" && release_candidates) {
      // The mark has already been flipped by the time this runs, so it holds the new choice and is
      // saved as it is.
      bool chosen = release_candidates->checked.load();
      if (auto saved = actions.save_settings(Settings{chosen}); !saved) {
        shell.runtime().log().write("release candidates setting not saved: " + saved.error().sentence);
        // The mark shows what update checks will go by, which is what the file holds.
        bool kept = actions.load_settings().releaseCandidates;
        // Storing into the shared mark corrects the item itself: with on in the file and off
        // refused, it goes back to on.
        release_candidates->checked = kept;
        platform::MessageDialog notice{
            "Your choice was not saved",
            std::string("Release Candidates stays ") + (kept ? "on" : "off") + ": " + saved.error().sentence + ".",
            "OK", "", platform::MessageKind::error};
        shell.show_message_dialog(std::move(notice), [](bool) {});
      }
    }
  };
}

}  // namespace app::menu
