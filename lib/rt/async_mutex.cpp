#include "rt/async_mutex.hpp"

#include <asio/use_awaitable.hpp>
#include <algorithm>

#include "rt/bell.hpp"

namespace zn::rt {

struct AsyncMutex::Waiter {
  Bell bell;
  bool granted = false;  // under mu_
};

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<Waiter> w;
  {
    MutexLock l(mu_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    w = std::make_shared<Waiter>();
    waiters_.push_back(w);
  }
  try {
    co_await w->bell.async_wait(asio::use_awaitable);
  } catch (...) {
    bool granted;
    {
      MutexLock l(mu_);
      granted = w->granted;
      if (!granted) std::erase(waiters_, w);
    }
    if (granted) unlock();  // handed over as we were cancelled: pass it on
    throw;
  }
  co_return Guard(this);
}

std::size_t AsyncMutex::waiting() {
  MutexLock l(mu_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  std::shared_ptr<Waiter> next;
  {
    MutexLock l(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;  // the lock passes straight to it
  }
  // Through its executor, never inside this call: holders that each let go at once would otherwise run
  // nested inside one another's unlock, as deep as the queue is long.
  next->bell.ring_posted();
}

}  // namespace zn::rt
