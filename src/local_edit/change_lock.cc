#include "local_edit/change_lock.h"

namespace local_edit {

platform::Task<ChangeLock::Held> ChangeLock::acquire() {
  std::optional<Grant::Receiver> turn;
  {
    util::Lock lock(mutex_);
    if (!held_) {
      held_ = true;
      co_return Held(this);
    }
    auto [sender, receiver] = Grant::make();
    waiters_.push_back(std::move(sender));
    turn.emplace(std::move(receiver));
  }
  // The releasing holder hands the lock straight to the first waiter, so nobody can slip in between.
  co_await turn->recv();
  co_return Held(this);
}

bool ChangeLock::held() {
  util::Lock lock(mutex_);
  return held_;
}

std::size_t ChangeLock::waiting() {
  util::Lock lock(mutex_);
  return waiters_.size();
}

void ChangeLock::release() {
  std::optional<Grant::Sender> next;
  {
    util::Lock lock(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next.emplace(std::move(waiters_.front()));
    waiters_.pop_front();
  }
  next->send(true);
}

}  // namespace local_edit
