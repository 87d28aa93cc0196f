#include "platform/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "util/log.h"

namespace platform {

std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : work_(io_.get_executor()), pool_(blocking_threads) {
  for (unsigned i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  pool_.stop();
  pool_.join();
}

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [](std::exception_ptr error) {
    if (error) util::log("background task failed: " + describe_exception(error));
  });
}

Task<void> Runtime::sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace platform
