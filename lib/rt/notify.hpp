#pragma once
// A notify-all wake-up signal. A waiter takes a Listener before it checks the condition it waits for;
// a notify_all() raised after that point wakes it even when it has not started waiting yet, so no
// notification falls between the check and the wait.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_set>
#include "rt/thread_safety.hpp"

namespace zn::rt {

class Notify {
  struct Slot;
  struct Inner {
    Mutex mu;
    std::unordered_set<std::shared_ptr<Slot>> slots GUARDED_BY(mu);
    std::atomic<std::size_t> asleep{0};
  };

 public:
  class Listener {
   public:
    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&&) noexcept = default;
    ~Listener();
    // True when a notification came after listen(); false when `deadline` passed first.
    asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);
    asio::awaitable<void> wait();
    // True when a notification has already come (does not wait).
    bool notified() const;

   private:
    friend class Notify;
    Listener(std::shared_ptr<Inner> inner, std::shared_ptr<Slot> slot);
    std::shared_ptr<Inner> inner_;
    std::shared_ptr<Slot> slot_;
  };

  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Registers a waiter whose wake-up runs on `ex`.
  Listener listen(const asio::any_io_executor& ex);
  // Wakes every registered waiter.
  void notify_all();
  // Waiters asleep in wait() or wait_until(): only a notification (or the deadline) wakes them now.
  std::size_t asleep() const { return inner_->asleep.load(); }

 private:
  std::shared_ptr<Inner> inner_;
};

// Sleeps on the calling coroutine's executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace zn::rt
