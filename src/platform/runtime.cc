/*
 * Worker threads all run one io_context, on which coroutines resume, while a separate thread pool
 * takes the jobs that block. Exceptions become either text for the log or a util::Error for a
 * caller. A work guard keeps the workers running while nothing is queued; stop() releases it, ends
 * the loop and joins the workers before the pool.
 */
#include "platform/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <new>
#include <system_error>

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

util::Error failure_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc& e) {
    // The specific types derive from std::exception, so the general handler has to come after them
    // or their kinds would be lost.
    return {util::ErrorKind::unavailable, e.what()};
  } catch (const std::system_error& e) {
    // Only codes of these two categories are errno values; a number from another category would be
    // misread as one, so it becomes io.
    bool numbered = e.code().category() == std::generic_category() || e.code().category() == std::system_category();
    return {numbered ? util::kind_of_errno(e.code().value()) : util::ErrorKind::io, e.what()};
  } catch (const boost::system::system_error& e) {
    bool numbered = e.code().category() == boost::system::generic_category() ||
                    e.code().category() == boost::system::system_category();
    return {numbered ? util::kind_of_errno(e.code().value()) : util::ErrorKind::io, e.what()};
  } catch (const std::exception& e) {
    return {util::ErrorKind::io, e.what()};
  } catch (...) {
    return {util::ErrorKind::io, "an unknown failure"};
  }
}

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads, util::Log log)
    : log_(std::move(log)), work_(io_.get_executor()), pool_(blocking_threads) {
  for (unsigned i = 0; i < worker_threads; ++i) {
    // The work guard exists before any worker starts; without it run() would return at once on an
    // empty io_context.
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_) {
    // After a first stop() no thread is joinable, so the destructor's call joins nothing twice.
    if (t.joinable()) t.join();
  }
  // Jobs that have not started are abandoned; join() then waits for those already running.
  pool_.stop();
  pool_.join();
}

void Runtime::spawn(Task<void> task) {
  asio::co_spawn(io_, std::move(task), [this](std::exception_ptr error) {
    // The pointer is null when the task ended normally.
    if (error) log_.write("background task failed: " + describe_exception(error));
  });
}

void Runtime::post_blocking(std::move_only_function<void()> job) { asio::post(pool_, std::move(job)); }

Task<void> Runtime::sleep(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace platform
