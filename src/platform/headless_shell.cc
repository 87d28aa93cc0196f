/*
 * Puts work for the main thread on one queue, which a single thread drains in order. Dialogs and
 * the picker go through that queue and answer there, while events and openings call their hook
 * directly on the caller's thread. The mutex is released while a job runs, so a job may queue
 * others.
 */
#include "platform/headless_shell.h"

#include <future>

namespace platform {

// The thread starts here safely because main_thread_ is declared last: the queue and mutex it uses
// already exist.
HeadlessShell::HeadlessShell(Runtime& runtime, Hooks hooks)
    : Shell(runtime), hooks_(std::move(hooks)), main_thread_([this] { main_loop(); }) {}

HeadlessShell::~HeadlessShell() {
  // Tasks hold references to the shell: none may resume once it is gone.
  runtime().stop();
  {
    util::Lock lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  main_thread_.join();
}

void HeadlessShell::main_loop() {
  for (;;) {
    std::move_only_function<void()> job;
    {
      util::Lock lock(mutex_);
      wake_.wait(mutex_, [this]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
      // Stopping ends the loop only once the queue is empty: two jobs left at that moment both run
      // before the join returns.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

void HeadlessShell::run_on_main(std::move_only_function<void()> job) {
  {
    util::Lock lock(mutex_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
}

// Call from another thread: on the main thread it would wait for a job queued behind itself.
void HeadlessShell::run_on_main_and_wait(std::move_only_function<void()> job) {
  std::promise<void> done;
  auto finished = done.get_future();
  run_on_main([&job, &done] {
    job();
    done.set_value();
  });
  finished.wait();
}

util::Expected<void> HeadlessShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (!hooks_.emit) return {};
  return hooks_.emit(event, payload);
}

void HeadlessShell::show_message_dialog(MessageDialog dialog, std::move_only_function<void(bool)> done) {
  run_on_main([this, dialog = std::move(dialog), done = std::move(done)]() mutable {
    std::optional<bool> answer = hooks_.dialog ? hooks_.dialog(dialog) : std::optional<bool>(false);
    if (answer) {
      done(*answer);
    } else {
      util::Lock lock(mutex_);
      unanswered_dialogs_.push_back(std::move(done));
    }
  });
}

void HeadlessShell::pick_folder(std::move_only_function<void(std::optional<std::string>)> done) {
  run_on_main([this, done = std::move(done)]() mutable {
    // Without a hook the outer optional is empty, so `done` is destroyed uncalled.
    auto answer = hooks_.pick ? hooks_.pick() : std::optional<std::optional<std::string>>(std::nullopt);
    if (answer) done(std::move(*answer));
  });
}

util::Expected<void> HeadlessShell::open_path(const std::string& path, OpenHow how) {
  if (!hooks_.open_path) return {};
  return hooks_.open_path(path, how);
}

util::Expected<void> HeadlessShell::open_url(const std::string& url) {
  if (!hooks_.open_url) return {};
  return hooks_.open_url(url);
}

}  // namespace platform
