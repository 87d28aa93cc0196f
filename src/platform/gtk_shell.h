// The desktop program's shell on GTK 3: the main loop on the main thread, the one main window with its web
// engine, events to its pages, the native dialogs, and handing paths and addresses to other applications.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "platform/main_window.h"
#include "platform/menu_bar.h"
#include "platform/shell.h"
#include "platform/web_engine.h"

namespace platform {

struct WindowSettings {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string first_url;
};

// How the desktop, the window manager, screen readers and the About box know the program.
struct ProgramIdentity {
  std::string id;             // the desktop entry's and the icon's name; the window's instance name
  std::string name;           // the window's class, the application name that screen readers announce
  std::string version;        // shown in the About box
  std::string_view icon_png;  // the program's icon, for its windows and the About box; lives as long as the program
};

class GtkShell final : public Shell {
 public:
  // False, with nothing started, when there is no display to open.
  static bool init_display(const ProgramIdentity& identity);

  GtkShell(Runtime& runtime, ProgramIdentity identity);
  ~GtkShell() override;

  // Builds the main window around a new web engine and starts loading its first page. Call on the main
  // thread, once.
  util::Expected<void> create_main_window(const WindowSettings& window, EngineSettings engine, EngineHooks hooks);
  // The menu bar of the main window, drawn above the page when the window is created; `on_item` receives the
  // identifier of every chosen item of the program. Call on the main thread, before the window exists.
  void set_menu_bar(MenuBar bar, std::function<void(const std::string& id)> on_item);

  // The main window's engine, none before the window exists. Main thread only.
  WebEngine* main_engine() { return engine_.get(); }
  // The main window as tasks reach it, from any thread.
  std::shared_ptr<MainWindow> main_window() const { return main_window_; }

  // Restores the main window from minimized, shows it and gives it the focus. Main thread only. With the
  // startup notification id of a later start, the window manager lets that start's request take the focus.
  void present_main_window(const std::string& startup_id = "");

  // Called on the main thread when an address handed to the system's opener could not be opened after all
  // (the opener started, then reported failure), with the address and the reason in plain words.
  void on_open_url_failed(std::function<void(const std::string& url, const std::string& reason)> handler);

  // Runs the main loop until the main window is closed.
  void run();

  // Message dialogs are shown one at a time, each attached to the main window once it exists; the next
  // waits until the one shown is answered, so an answer never merely uncovers another question.
  util::Expected<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void show_message_dialog(MessageDialog dialog, std::move_only_function<void(bool)> done) override;
  void pick_folder(std::move_only_function<void(std::optional<std::string>)> done) override;
  util::Expected<void> open_path(const std::string& path, OpenHow how) override;
  util::Expected<void> open_url(const std::string& url) override;
  void run_on_main(std::move_only_function<void()> job) override;

 private:
  struct QueuedDialog {
    MessageDialog dialog;
    std::move_only_function<void(bool)> done;
  };

  void* build_menu_bar();  // GtkWidget*
  void predefined(MenuRole role);
  void show_next_dialog();

  ProgramIdentity identity_;

  std::unique_ptr<WebEngine> engine_;
  std::shared_ptr<MainWindow> main_window_;
  MenuBar menu_;
  std::function<void(const std::string&)> on_menu_item_;
  bool full_screen_ = false;
  void* window_ = nullptr;  // GtkWidget*, owned by GTK once shown
  std::atomic<bool> has_window_ = false;
  std::deque<QueuedDialog> dialogs_;  // main thread only
  bool dialog_shown_ = false;
  std::function<void(const std::string&, const std::string&)> open_url_failed_;
};

}  // namespace platform
