// A main window for tests: records what tasks ask of it, and answers the cookie store as the test says.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/main_window.h"

namespace test_support {

// Stands in for the real window by writing a line of text into one shared list for each call made
// on it, so a test can check what was asked and in which order. Cookies and call arguments are
// also kept whole beside that list. One mutex guards all of it, and the readers return copies, so
// a test may look while tasks on other threads still record.
class FakeMainWindow final : public platform::MainWindow {
 public:
  using Arguments = std::vector<std::pair<std::string, std::string>>;
  using StoreAnswer = util::Expected<void>;

  void navigate(std::string url) override { record("navigate " + url); }
  void present() override { record("present"); }
  void call_function(std::string body, Arguments arguments) override {
    record("call " + body);
    std::lock_guard lock(mutex_);
    arguments_.push_back(std::move(arguments));
  }
  void add_cookies(std::vector<platform::WebCookie> cookies, std::move_only_function<void(StoreAnswer)> done) override {
    // Recorded before the lock below is taken: record locks the same mutex, which is not
    // recursive.
    record("cookies " + std::to_string(cookies.size()));
    std::optional<StoreAnswer> answer;
    {
      std::lock_guard lock(mutex_);
      cookies_ = std::move(cookies);
      answer = store_answer_;
      if (!answer) unanswered_ = std::move(done);  // a store that never answers
    }
    // Called with the mutex released, so the callback may use this window again without deadlock.
    if (answer) done(*answer);
  }

  // None: the store never answers.
  void set_store_answer(std::optional<StoreAnswer> answer) {
    std::lock_guard lock(mutex_);
    store_answer_ = std::move(answer);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<platform::WebCookie> cookies() {
    std::lock_guard lock(mutex_);
    return cookies_;
  }
  std::vector<Arguments> arguments() {
    std::lock_guard lock(mutex_);
    return arguments_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<platform::WebCookie> cookies_;
  std::vector<Arguments> arguments_;
  std::optional<StoreAnswer> store_answer_ = StoreAnswer();
  // Keeps the latest unanswered callback, and what it captured, alive instead of destroying it.
  std::move_only_function<void(StoreAnswer)> unanswered_;
};

}  // namespace test_support
