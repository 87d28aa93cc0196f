// What the folder, data and edit subsystems need of the desktop shell that hosts the main window: events to
// pages, the message dialog, the folder picker, opening files and addresses in other applications, the
// main thread and the asynchronous runtime. The services that commands work with are not kept here: start-up
// makes them and hands them to the command groups. The desktop program implements it on
// GTK and WebKitGTK; HeadlessShell implements it for tests and the test driver.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime.h"
#include "util/error.h"

namespace platform {

enum class MessageKind { question, info, error };

// A dialog without a cancelling label has the confirming button alone.
struct MessageDialog {
  std::string title;
  std::string message;
  std::string confirm_label;
  std::string cancel_label;
  MessageKind kind = MessageKind::question;
};

enum class OpenHow { open, reveal };

// Handing a path or address to another application fails with `unavailable` when no application could be
// started at all, and with `io` when one started and reported failure.

class Shell {
 public:
  explicit Shell(Runtime& runtime) : runtime_(runtime) {}
  virtual ~Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  Runtime& runtime() { return runtime_; }

  // Sends an event with a JSON payload to every page of the application. Nothing is acknowledged.
  virtual util::Expected<void> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Shows a message dialog on the main thread and calls `done` with true when the confirming button was
  // chosen. There is no time limit. The calling thread is never blocked.
  virtual void show_message_dialog(MessageDialog dialog, std::move_only_function<void(bool)> done) = 0;

  // Shows the folder picker on the main thread and calls `done` once with the chosen folder's path, or
  // with none when the user cancelled. When the picker cannot be shown, `done` is dropped uncalled.
  virtual void pick_folder(std::move_only_function<void(std::optional<std::string>)> done) = 0;

  // Hands a file or folder to its default application, or reveals it in the file manager. Blocks until
  // the hand-over is done.
  virtual util::Expected<void> open_path(const std::string& path, OpenHow how) = 0;

  // Opens an address in the user's browser.
  virtual util::Expected<void> open_url(const std::string& url) = 0;

  virtual void run_on_main(std::move_only_function<void()> job) = 0;

 private:
  Runtime& runtime_;
};

// The dialog and the picker as awaitable operations, for tasks on the runtime. A dialog whose answer can
// never come counts as cancelled; a picker that could not be shown gives std::nullopt from the outer
// optional.
Task<bool> ask_message_dialog(Shell& shell, MessageDialog dialog);
Task<std::optional<std::optional<std::string>>> ask_folder(Shell& shell);

}  // namespace platform
