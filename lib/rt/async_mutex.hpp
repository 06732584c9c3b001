#pragma once
// A mutex for coroutines: lock() waits without blocking a thread, waiters are served in order, the lock
// may be held across co_await, and a waiter that is cancelled gives up its place (or passes the lock on
// when it was handed over at that moment). The lock let go passes to the next waiter, which resumes
// through its executor, never inside the unlock.

#include <asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "rt/thread_safety.hpp"

namespace zn::rt {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      unlock();
      m_ = std::exchange(o.m_, nullptr);
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  template <typename Executor>
  explicit AsyncMutex(const Executor&) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // How many wait their turn now (what a test waits for before acting on a queued waiter).
  std::size_t waiting();

 private:
  struct Waiter;
  void unlock();
  Mutex mu_;
  bool locked_ GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
};

}  // namespace zn::rt
