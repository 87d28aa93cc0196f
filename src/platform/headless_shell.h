// A shell without windows, for tests and the test driver: pages, dialogs, the picker and the opener are
// hooks that the test supplies, and a thread of its own plays the main thread.
#pragma once

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "platform/shell.h"
#include "util/thread_annotations.h"

namespace platform {

class HeadlessShell final : public Shell {
 public:
  struct Hooks {
    // Receives every event sent to pages. Without it events go nowhere and succeed.
    std::function<util::Expected<void>(std::string_view, const nlohmann::ordered_json&)> emit;
    // Answers a message dialog; none leaves the dialog open for good. Without it every dialog is cancelled.
    std::function<std::optional<bool>(const MessageDialog&)> dialog;
    // Answers the folder picker: a path, none for cancel; the outer none means the picker cannot be shown.
    std::function<std::optional<std::optional<std::string>>()> pick;
    // Receives what would be handed to other applications. Without it everything opens fine.
    std::function<util::Expected<void>(const std::string&, OpenHow)> open_path;
    std::function<util::Expected<void>(const std::string&)> open_url;
  };

  HeadlessShell(Runtime& runtime, Hooks hooks);
  ~HeadlessShell() override;

  util::Expected<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void show_message_dialog(MessageDialog dialog, std::move_only_function<void(bool)> done) override;
  void pick_folder(std::move_only_function<void(std::optional<std::string>)> done) override;
  util::Expected<void> open_path(const std::string& path, OpenHow how) override;
  util::Expected<void> open_url(const std::string& url) override;
  void run_on_main(std::move_only_function<void()> job) override;

  // Runs a job on the main thread and returns once it has run.
  void run_on_main_and_wait(std::move_only_function<void()> job);

 private:
  void main_loop();

  Hooks hooks_;
  util::Mutex mutex_;
  util::CondVar wake_;
  std::deque<std::move_only_function<void()>> queue_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::vector<std::move_only_function<void(bool)>> unanswered_dialogs_ GUARDED_BY(mutex_);
  std::thread main_thread_;
};

}  // namespace platform
