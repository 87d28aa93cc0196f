// The application's menu bar as plain data: what the program asks for, which the GTK shell draws. Items of
// the program carry an identifier that the program's handler receives; predefined items carry the shell's
// own action and never reach the handler.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace platform {

enum class MenuRole { about, quit, undo, redo, cut, copy, paste, select_all, full_screen, minimize };

// The mark of a check item. The shell flips it when the user chooses the item, before the handler runs.
struct CheckMark {
  std::atomic<bool> checked = false;
};

struct MenuItem {
  enum class Kind { normal, check, separator, predefined };
  Kind kind = Kind::normal;
  std::string label;                // for predefined items: empty takes the shell's own label
  std::string id;                   // normal and check items
  std::string accelerator;          // "CmdOrCtrl+Shift+R"; CmdOrCtrl is the Control key here
  MenuRole role = MenuRole::about;  // predefined items
  std::shared_ptr<CheckMark> mark;  // check items

  static MenuItem normal(std::string label, std::string id, std::string accelerator = "") {
    return {Kind::normal, std::move(label), std::move(id), std::move(accelerator), MenuRole::about, nullptr};
  }
  static MenuItem check(std::string label, std::string id, std::shared_ptr<CheckMark> mark) {
    return {Kind::check, std::move(label), std::move(id), "", MenuRole::about, std::move(mark)};
  }
  static MenuItem separator() { return {Kind::separator, "", "", "", MenuRole::about, nullptr}; }
  static MenuItem predefined(MenuRole role, std::string label = "") {
    return {Kind::predefined, std::move(label), "", "", role, nullptr};
  }
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

struct MenuBar {
  std::vector<Submenu> submenus;
};

}  // namespace platform
