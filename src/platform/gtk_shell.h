// The desktop program's shell on GTK 3: the main loop on the main thread, the one main window with its web
// engine, events to its pages, the native dialogs, and handing paths and addresses to other applications.
#pragma once

#include <atomic>
#include <memory>
#include <string>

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

class GtkShell final : public Shell {
 public:
  // False, with nothing started, when there is no display to open. The program name is what the desktop
  // and the window manager know the program by.
  static bool init_display(const std::string& program_name);

  explicit GtkShell(Runtime& runtime);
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

  // Restores the main window from minimized, shows it and gives it the focus. Main thread only.
  void present_main_window();

  // Runs the main loop until the main window is closed.
  void run();

  util::Expected<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void show_message_dialog(MessageDialog dialog, std::move_only_function<void(bool)> done) override;
  void pick_folder(std::move_only_function<void(std::optional<std::string>)> done) override;
  util::Expected<void> open_path(const std::string& path, OpenHow how) override;
  util::Expected<void> open_url(const std::string& url) override;
  void run_on_main(std::move_only_function<void()> job) override;

 private:
  void* build_menu_bar();  // GtkWidget*
  void predefined(MenuRole role);

  std::unique_ptr<WebEngine> engine_;
  std::shared_ptr<MainWindow> main_window_;
  MenuBar menu_;
  std::function<void(const std::string&)> on_menu_item_;
  bool full_screen_ = false;
  void* window_ = nullptr;  // GtkWidget*, owned by GTK once shown
  std::atomic<bool> has_window_ = false;
};

}  // namespace platform
