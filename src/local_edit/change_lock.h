// Workbook changes run one after the other, and their file work runs off the asynchronous threads.
//
//   auto held = co_await services.change_lock->acquire();   // released when `held` goes
//   auto bytes = co_await local_edit::blocking(shell.runtime(), read_job);
//
// Every command that changes a workbook (cell edits, sheet changes, new workbooks, undo) takes the lock of
// the editing services (services.h; setup makes one for the program) after the checks that need no file and
// keeps it until it answers, through the user's approval question and its blocking work; so two changes never
// read, patch or replace workbooks at the same time, and they run in the order in which they asked. Nothing
// else takes it.
#pragma once

#include <deque>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/oneshot.h"
#include "platform/runtime.h"
#include "util/thread_annotations.h"

namespace local_edit {

// An asynchronous lock granted first come, first served; a waiter has no time limit.
class ChangeLock {
 public:
  // Holding the lock; moving it hands the hold on, destroying it releases the lock.
  class Held {
   public:
    Held() = default;
    explicit Held(ChangeLock* lock) : lock_(lock) {}
    Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { release(); }
    void release() {
      if (auto* lock = std::exchange(lock_, nullptr)) lock->release();
    }

   private:
    ChangeLock* lock_ = nullptr;
  };

  ChangeLock() = default;
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

  platform::Task<Held> acquire();
  // True while someone holds the lock, and how many wait for it (for tests and diagnostics).
  bool held();
  std::size_t waiting();

 private:
  using Grant = platform::OneShot<bool>;
  void release();

  util::Mutex mutex_;
  bool held_ GUARDED_BY(mutex_) = false;
  std::deque<Grant::Sender> waiters_ GUARDED_BY(mutex_);
};

inline constexpr std::string_view kCouldNotRun = "the change could not run: ";

// Runs `work` (which answers a value or a failure sentence) on the blocking pool and waits for it without
// holding up the asynchronous threads. Work that ends abnormally gives "the change could not run: {}".
// g++ 12 takes the coroutine's frame as freed by a mismatched operator delete; the runtime's frames pair
// their own new and delete, so the report is false.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class F>
auto blocking(platform::Runtime& runtime, F work) -> platform::Task<std::invoke_result_t<F&>> {
  using Result = std::invoke_result_t<F&>;
  auto done = co_await runtime.blocking(std::move(work));
  if (!done) co_return Result(std::unexpect, std::string(kCouldNotRun) + done.error());
  co_return std::move(*done);
}
#pragma GCC diagnostic pop

}  // namespace local_edit
