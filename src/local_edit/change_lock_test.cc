/*
 * Tests the change lock's queue and its release on failure, and how blocking() reports results.
 * The lock tests run real coroutines on a runtime and watch them from the test thread through
 * held(), waiting() and futures. The coroutine lambdas take what they use as parameters, not
 * captures: parameters live in the coroutine's frame, while captures would go with the temporary
 * lambda object.
 */
#include "local_edit/change_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tests/support/run_task.h"

namespace local_edit {
namespace {

using Result = util::Expected<int>;

// Waiters queue behind a holder and get the lock one at a time in the order in which they asked,
// however long the holder keeps it.
TEST(ChangeLock, WaitersFollowInOrderOfArrival) {
  platform::Runtime runtime(4, 2);
  ChangeLock lock;
  std::mutex mutex;
  std::vector<int> order;
  // Counts the tasks between acquiring and releasing; it must never be seen above zero by a task
  // that enters.
  std::atomic<int> inside{0};
  std::promise<void> release_first;
  auto first_released = release_first.get_future().share();

  auto first =
      test_support::start_task(runtime, [](ChangeLock& lock, std::shared_future<void> go) -> platform::Task<int> {
        auto held = co_await lock.acquire();
        // Polls with an asynchronous sleep, because waiting on the future directly would block one
        // of the runtime's threads.
        while (go.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          co_await platform::Runtime::sleep(std::chrono::milliseconds(1));
        }
        co_return 0;
      }(lock, first_released));
  while (!lock.held()) std::this_thread::yield();

  std::vector<std::future<int>> waiters;
  for (int i = 1; i <= 5; ++i) {
    waiters.push_back(test_support::start_task(runtime,
                                               [](ChangeLock& lock, int i, std::mutex& mutex, std::vector<int>& order,
                                                  std::atomic<int>& inside) -> platform::Task<int> {
                                                 auto held = co_await lock.acquire();
                                                 // fetch_add gives the count before the addition, so
                                                 // anything but 0 means that another holder is still
                                                 // inside. The exception surfaces at waiter.get()
                                                 // below.
                                                 if (inside.fetch_add(1) != 0)
                                                   throw std::logic_error("two holders at once");
                                                 {
                                                   // The guard has its own block so that the mutex is
                                                   // free again before the coroutine suspends.
                                                   std::lock_guard guard(mutex);
                                                   order.push_back(i);
                                                 }
                                                 // Keeps the lock across a suspension, which gives a
                                                 // wrongly admitted second holder time to show up.
                                                 co_await platform::Runtime::sleep(std::chrono::milliseconds(2));
                                                 // Comes before `held` is destroyed; after the
                                                 // release, the next holder could enter and still
                                                 // read 1.
                                                 inside.fetch_sub(1);
                                                 co_return i;
                                               }(lock, i, mutex, order, inside)));
    // Each waiter has asked before the next one starts, so arrival order is known.
    while (lock.waiting() < static_cast<std::size_t>(i)) std::this_thread::yield();
  }
  {
    // The mutex is needed even though nothing should have been written: a faulty lock would let a
    // waiter append at this moment.
    std::lock_guard guard(mutex);
    EXPECT_TRUE(order.empty()) << "nobody may pass the holder";
  }
  release_first.set_value();
  EXPECT_EQ(first.get(), 0);
  for (auto& waiter : waiters) EXPECT_NO_THROW(waiter.get());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(lock.held());
}

// A holder that fails, by an error or an exception, leaves the lock to the next one.
TEST(ChangeLock, FailingHolderReleases) {
  platform::Runtime runtime(2, 2);
  ChangeLock lock;
  auto failing = [](ChangeLock& lock) -> platform::Task<int> {
    auto held = co_await lock.acquire();
    // Unwinding destroys `held`, and its destructor releases the lock.
    throw std::runtime_error("boom");
  };
  EXPECT_THROW(test_support::run_task(runtime, failing(lock)), std::runtime_error);
  EXPECT_FALSE(lock.held());
  auto again = [](ChangeLock& lock) -> platform::Task<int> {
    auto held = co_await lock.acquire();
    co_return 7;
  };
  // Would never finish if the failed holder had kept the lock, since a waiter has no time limit.
  EXPECT_EQ(test_support::run_task(runtime, again(lock)), 7);
}

TEST(Blocking, AnswersWorkOrSaysWhyItCouldNotRun) {
  platform::Runtime runtime(2, 2);
  auto run = [&](std::function<Result()> work) {
    return test_support::run_task(
        runtime, [](platform::Runtime& runtime, std::function<Result()> work) -> platform::Task<Result> {
          // The inner result type is itself an Expected, so blocking() can put its own failure
          // into the same type as the work's refusal.
          co_return co_await blocking(runtime, work);
        }(runtime, std::move(work)));
  };
  EXPECT_EQ(run([] { return Result(5); }), Result(5));
  // A refusal of the work itself passes through with its kind.
  auto refused = run([] { return Result(std::unexpect, util::ErrorKind::not_found, "no sheet named \"X\""); });
  EXPECT_EQ(refused.error().sentence, "no sheet named \"X\"");
  EXPECT_EQ(refused.error().kind, util::ErrorKind::not_found);
  // The exception must come back as a failure value with the fixed prefix and the exception's own
  // text, not be thrown through run_task.
  auto thrown = run([]() -> Result { throw std::runtime_error("the disk went away"); });
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().sentence.starts_with("the change could not run: ")) << thrown.error();
  EXPECT_NE(thrown.error().sentence.find("the disk went away"), std::string::npos) << thrown.error();
}

}  // namespace
}  // namespace local_edit
