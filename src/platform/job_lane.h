// A few threads of their own for one kind of slow job (text recognition), beside the runtime's blocking
// pool. A caller waits for one of the lane's threads in the lane's queue, so a crowd of slow jobs never
// holds the pool that every file command shares; and the queue is bounded, so a caller beyond it is
// refused at once instead of waiting behind minutes of work.
//
// A caller takes a place first, before it gathers the job's input (an image read whole), so that the
// input held for jobs in the lane is bounded as well; the place is given back when its job ends, or when
// it is dropped unused. Any thread may take a place; jobs are awaited from runtime tasks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime.h"

namespace platform {

class JobLane {
  struct Places {
    const unsigned most;
    std::atomic<unsigned> taken{0};
  };

 public:
  // `threads` jobs run at once, started when the first job comes; `most_waiting` more may wait for them.
  JobLane(unsigned threads, unsigned most_waiting)
      : threads_(threads), places_(std::make_shared<Places>(threads + most_waiting)) {}
  JobLane(const JobLane&) = delete;
  JobLane& operator=(const JobLane&) = delete;
  // Jobs still waiting are dropped (their tasks never resume); a running one is waited for.
  ~JobLane() {
    if (pool_) {
      pool_->stop();
      pool_->join();
    }
  }

  // How many jobs the lane holds at most, running and waiting; and how many places are taken now.
  unsigned most() const { return places_->most; }
  unsigned taken() const { return places_->taken.load(); }

  class Place {
   public:
    Place(Place&& other) noexcept : places_(std::move(other.places_)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (places_) places_->taken.fetch_sub(1);
    }

   private:
    friend class JobLane;
    explicit Place(std::shared_ptr<Places> places) : places_(std::move(places)) {}
    std::shared_ptr<Places> places_;
  };

  // A place in the lane, or none when it is full.
  std::optional<Place> take_place() {
    for (unsigned taken = places_->taken.load(); taken < places_->most;) {
      if (places_->taken.compare_exchange_weak(taken, taken + 1)) return Place(places_);
    }
    return std::nullopt;
  }

  // Runs `job` on one of the lane's threads once one is free, and gives `place` back when the job ends.
  template <class F>
  auto run(Place place, F job) -> Task<util::Expected<std::invoke_result_t<F&>>> {
    auto holding = [place = std::make_shared<Place>(std::move(place)), job = std::move(job)]() mutable {
      auto given_back = std::move(place);  // as the job ends, before its task resumes
      return job();
    };
    auto on_lane = run_on(pool(), std::move(holding));
    co_return co_await std::move(on_lane);
  }

 private:
  asio::thread_pool& pool() {
    std::call_once(started_, [this] { pool_.emplace(threads_); });
    return *pool_;
  }

  const unsigned threads_;
  std::shared_ptr<Places> places_;
  std::once_flag started_;
  std::optional<asio::thread_pool> pool_;
};

}  // namespace platform
