// A one-shot channel between threads: one value, sent at most once, awaited by one task. A sender that is
// dropped without sending closes the channel, so a waiter learns that no answer will ever come instead of
// waiting forever (a picker that could not be shown, a question whose asker went away).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/runtime.h"
#include "util/thread_annotations.h"

namespace platform {

enum class RecvFailure { closed, timed_out };

template <class T>
class OneShot {
  using Result = std::variant<T, RecvFailure>;
  struct State {
    util::Mutex mutex;
    std::optional<Result> outcome GUARDED_BY(mutex);
    std::move_only_function<void(Result)> waiter GUARDED_BY(mutex);

    void settle(Result result) {
      std::move_only_function<void(Result)> deliver;
      {
        util::Lock lock(mutex);
        if (outcome) return;
        if (waiter) {
          deliver = std::move(waiter);
          waiter = nullptr;
          outcome = RecvFailure::closed;  // delivered; later sends are no-ops
        } else {
          outcome = std::move(result);
          return;
        }
      }
      deliver(std::move(result));
    }
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() {
      if (state_) state_->settle(RecvFailure::closed);
    }
    void send(T value) {
      if (!state_) return;
      state_->settle(std::move(value));
      state_.reset();
    }

   private:
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Waits for the value; with a limit, gives up after it with RecvFailure::timed_out.
    Task<Result> recv(std::optional<std::chrono::steady_clock::duration> limit = std::nullopt) {
      auto executor = co_await asio::this_coro::executor;
      std::shared_ptr<asio::steady_timer> timer;
      if (limit) timer = std::make_shared<asio::steady_timer>(executor, *limit);
      auto state = state_;
      // A named initiation, not a temporary inside the co_await: g++ 12 destroys such a temporary's
      // captures twice, which released the channel's state once too often.
      auto initiation = [state, timer, executor](auto handler) {
        auto resume = [executor, handler = std::move(handler)](Result r) mutable {
          asio::post(executor,
                     [handler = std::move(handler), r = std::move(r)]() mutable { std::move(handler)(std::move(r)); });
        };
        util::Lock lock(state->mutex);
        if (state->outcome) {
          Result ready = std::move(*state->outcome);
          lock.unlock();
          resume(std::move(ready));
          return;
        }
        state->waiter = std::move(resume);
        if (timer) {
          timer->async_wait([state](const boost::system::error_code& ec) {
            if (ec) return;
            state->settle(RecvFailure::timed_out);
          });
        }
      };
      Result result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(std::move(initiation),
                                                                                                 asio::use_awaitable);
      if (timer) timer->cancel();
      co_return result;
    }

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace platform
