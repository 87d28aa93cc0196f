// A thread that runs the jobs posted to it one after another, in order, until it is destroyed.
#pragma once

#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include "util/thread_annotations.h"

namespace local_data {

class EngineThread {
 public:
  EngineThread() : thread_([this] { loop(); }) {}
  ~EngineThread() {
    {
      util::Lock lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  bool here() const { return std::this_thread::get_id() == thread_.get_id(); }
  void post(std::function<void()> job) {
    {
      util::Lock lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void loop() {
    util::Lock lock(mutex_);
    for (;;) {
      ready_.wait(mutex_, [&]() REQUIRES(mutex_) { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  util::Mutex mutex_;
  util::CondVar ready_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: it starts working as soon as it exists
};

}  // namespace local_data
