// What the folder, data and edit subsystems need of the desktop shell that hosts the main window: shared
// state by type, events to pages, the message dialog, the folder picker, opening files and addresses in
// other applications, the main thread and the asynchronous runtime. The desktop program implements it on
// GTK and WebKitGTK; HeadlessShell implements it for tests and the test driver.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "platform/runtime.h"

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

// Why handing a path or address to another application failed: it could not be started at all, or it
// started and reported failure.
struct OpenFailure {
  enum class Kind { cannot_start, failed } kind;
  std::string error;
};

class Shell {
 public:
  explicit Shell(Runtime& runtime) : runtime_(runtime) {}
  virtual ~Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  Runtime& runtime() { return runtime_; }

  // Shared state: registered once by type, then looked up until the process ends. A second registration
  // of the same type is refused (false) and leaves the first in place.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  T& state() const {
    auto value = try_state<T>();
    if (!value) throw std::logic_error(std::string("shared state not registered: ") + typeid(T).name());
    return *value;
  }

  // Sends an event with a JSON payload to every page of the application. Nothing is acknowledged.
  virtual std::expected<void, std::string> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Shows a message dialog on the main thread and calls `done` with true when the confirming button was
  // chosen. There is no time limit. The calling thread is never blocked.
  virtual void show_message_dialog(MessageDialog dialog, std::move_only_function<void(bool)> done) = 0;

  // Shows the folder picker on the main thread and calls `done` once with the chosen folder's path, or
  // with none when the user cancelled. When the picker cannot be shown, `done` is dropped uncalled.
  virtual void pick_folder(std::move_only_function<void(std::optional<std::string>)> done) = 0;

  // Hands a file or folder to its default application, or reveals it in the file manager. Blocks until
  // the hand-over is done.
  virtual std::expected<void, OpenFailure> open_path(const std::string& path, OpenHow how) = 0;

  // Opens an address in the user's browser.
  virtual std::expected<void, OpenFailure> open_url(const std::string& url) = 0;

  virtual void run_on_main(std::move_only_function<void()> job) = 0;

 private:
  Runtime& runtime_;
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The dialog and the picker as awaitable operations, for tasks on the runtime. A dialog whose answer can
// never come counts as cancelled; a picker that could not be shown gives std::nullopt from the outer
// optional.
Task<bool> ask_message_dialog(Shell& shell, MessageDialog dialog);
Task<std::optional<std::optional<std::string>>> ask_folder(Shell& shell);

}  // namespace platform
