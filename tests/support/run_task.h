// Runs a task on a runtime and waits for its result, for tests that call asynchronous operations.
#pragma once

#include <chrono>
#include <future>
#include <thread>
#include <type_traits>

#include "platform/runtime.h"

namespace test_support {

template <class T>
std::future<T> start_task(platform::Runtime& runtime, platform::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  runtime.spawn([](platform::Task<T> task, std::shared_ptr<std::promise<T>> promise) -> platform::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        promise->set_value();
      } else {
        promise->set_value(co_await std::move(task));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }(std::move(task), promise));
  return future;
}

template <class T>
T run_task(platform::Runtime& runtime, platform::Task<T> task) {
  return start_task(runtime, std::move(task)).get();
}

// Polls until `condition` holds, for work that tasks finish on their own; false when the limit passed.
template <class F>
bool wait_for(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
