// The shared asynchronous runtime: a few worker threads running coroutines, and a separate pool for
// blocking jobs so that file walks and queries never hold up the tasks that wait for people or sockets.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/log.h"

namespace platform {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<T>;

std::string describe_exception(std::exception_ptr error);
// An exception as a failure: its description, and the kind it stands for (a system error's own kind, so
// that running out of descriptors or memory reads as unavailable; any other as I/O).
util::Error failure_of(std::exception_ptr error);

// Runs `job` on `pool` and resumes the awaiting task, on its own executor, with the job's value; a job that
// throws is answered with the failure it stands for. Runtime::blocking and the job lanes run their jobs
// through it.
template <class F>
auto run_on(asio::thread_pool& pool, F job) -> Task<util::Expected<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "a blocking job returns a value");
  using Result = util::Expected<R>;
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto initiation = [&pool](auto handler, F job) {
    auto resume_on = asio::get_associated_executor(handler);
    asio::post(pool, [job = std::move(job), handler = std::move(handler), resume_on]() mutable {
      Result result = [&]() -> Result {
        try {
          return job();
        } catch (...) {
          return std::unexpected(failure_of(std::current_exception()));
        }
      }();
      asio::post(resume_on, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  auto completion = asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      std::move(initiation), asio::use_awaitable, std::move(job));
  co_return co_await std::move(completion);
}

class Runtime {
 public:
  // `log` is the program's log, which the runtime writes to and hands to the code that runs on it (the
  // shells and services carry the runtime); without one nothing is logged.
  Runtime(unsigned worker_threads, unsigned blocking_threads, util::Log log = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  // Stops every worker and waits for them; tasks still pending never resume. Idempotent.
  void stop();
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }

  const util::Log& log() const { return log_; }

  // Starts a detached task. A task that ends by an exception is logged; it never ends the process.
  void spawn(Task<void> task);

  // Runs `job` on the blocking pool, detached: it answers through what it captured. Used where no task
  // needs to wait, so that not even a runtime worker is held while the job runs.
  void post_blocking(std::move_only_function<void()> job);

  // Runs `job` on the blocking pool and resumes the awaiting task with its value. A job that throws is
  // answered with the failure it stands for. A started job runs to its end even when the awaiting
  // task is gone. Pass a named job: g++ 12 destroys a lambda that is a temporary inside a co_await twice.
  template <class F>
  auto blocking(F job) -> Task<util::Expected<std::invoke_result_t<F&>>> {
    auto on_pool = run_on(pool_, std::move(job));
    co_return co_await std::move(on_pool);
  }

  // For operations that answer util::Expected: runs `job` on the blocking pool and answers what it answers;
  // a job that throws answers `lead_in` followed by what it threw.
  template <class F>
  auto run_blocking(F job, std::string lead_in = {}) -> Task<std::invoke_result_t<F&>> {
    auto done = co_await blocking(std::move(job));
    if (!done) co_return std::unexpected(done.error().with_lead_in(lead_in));
    co_return std::move(*done);
  }

  static Task<void> sleep(std::chrono::steady_clock::duration duration);

 private:
  const util::Log log_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::vector<std::thread> workers_;
};

}  // namespace platform
