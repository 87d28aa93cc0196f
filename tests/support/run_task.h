// Runs a task on a runtime and waits for its result, for tests that call asynchronous operations.
#pragma once

#include <future>

#include "platform/runtime.h"

namespace test_support {

template <class T>
std::future<T> start_task(platform::Runtime& runtime, platform::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  runtime.spawn([](platform::Task<T> task, std::shared_ptr<std::promise<T>> promise) -> platform::Task<void> {
    try {
      promise->set_value(co_await std::move(task));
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

}  // namespace test_support
