// The engine's one thread, and running work on it. For the engine's own files only.
#pragma once

#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "local_data/sql_engine.h"

namespace local_data {

// Runs posted jobs one at a time, in the order they were queued, on a thread it owns.
// Engine::on_thread posts a call here and blocks on a future until its answer is ready.
class Engine::Thread {
 public:
  Thread() : thread_([this] { loop(); }) {}
  ~Thread() {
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
      // The queue can be empty here only when stopping, so jobs already posted still run before
      // the destructor's join returns.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // Released while the job runs, so post() never waits for a long job.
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

template <class Work>
auto Engine::on_thread(Work&& work) -> decltype(work()) {
  using Answer = decltype(work());
  // Nested work runs directly: queued, it would wait on the very thread that has to run it.
  if (!thread_ || thread_->here()) return work();
  // An exception from work lands in the future and is rethrown to the caller by get(), instead of
  // escaping loop() and ending the process.
  std::packaged_task<Answer()> task([&work]() -> Answer { return work(); });
  auto answer = task.get_future();
  thread_->post([&task] { task(); });
  return answer.get();
}

}  // namespace local_data
