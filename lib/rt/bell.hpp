#pragma once
// A one-token wake-up for one waiter at a time: ring() wakes the waiter, or keeps the token for the next
// wait when nobody waits. A cancelled wait leaves the bell as it was, so no later ring is ever lost
// (unlike a buffered asio channel of this version, which drops the next send after a cancelled receive).

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "rt/thread_safety.hpp"

namespace zn::rt {

class Bell {
  struct State {
    Mutex mu;
    bool rung GUARDED_BY(mu) = false;
    std::uint64_t last_wait GUARDED_BY(mu) = 0;       // the number of the latest wait
    std::uint64_t waiter_wait GUARDED_BY(mu) = 0;     // which wait `waiter` completes
    std::uint64_t cancelled_wait GUARDED_BY(mu) = 0;  // a wait cancelled before it was published
    // completes the wait; `in_place`: it may resume the waiter inside the call
    std::function<void(asio::error_code, bool in_place)> waiter GUARDED_BY(mu);
  };

 public:
  Bell() : s_(std::make_shared<State>()) {}
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;

  // A waiter on a thread that runs its executor resumes inside this call.
  void ring() { ring(true); }
  // The waiter resumes later, through its executor's queue, never inside this call: for a ringer that
  // holds a lock the waiter may want.
  void ring_posted() { ring(false); }

  // Drops a kept token.
  void reset() {
    MutexLock lock(s_->mu);
    s_->rung = false;
  }

  // Completes with no error when rung, with operation_aborted when cancelled.
  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [s = s_](auto handler) {
          using H = decltype(handler);
          // tracked, so that a runtime waiting on this bell alone does not count as idle
          auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto h = std::make_shared<H>(std::move(handler));
          // never complete inside the initiating call
          auto post_completion = [&](asio::error_code ec) { asio::post(ex, [h, ec]() mutable { (*h)(ec); }); };
          MutexLock lock(s->mu);
          if (s->rung) {
            s->rung = false;
            lock.unlock();
            post_completion({});
            return;
          }
          const std::uint64_t id = ++s->last_wait;
          lock.unlock();
          // The slot is filled before the waiter is published: once published, a ring from another
          // worker may resume the waiting coroutine at once, and its resumption empties the slot.
          if (slot.is_connected()) {
            slot.assign([s, id, ex](asio::cancellation_type) {
              std::function<void(asio::error_code, bool)> w;
              {
                MutexLock l(s->mu);
                if (s->waiter_wait == id && s->waiter)
                  w = std::exchange(s->waiter, nullptr);
                else if (s->waiter_wait != id)
                  s->cancelled_wait = id;  // not published yet
              }
              // posted: a completion run here would free this handler while it runs
              if (w) w(asio::error::operation_aborted, false);
            });
          }
          lock.lock();
          if (s->cancelled_wait == id) {
            lock.unlock();
            post_completion(asio::error::operation_aborted);
            return;
          }
          if (s->rung) {  // rung while the slot was filled
            s->rung = false;
            lock.unlock();
            post_completion({});
            return;
          }
          // A ring on a thread that runs the waiter's executor resumes it in place; elsewhere it is posted.
          s->waiter = [h, ex](asio::error_code ec, bool in_place) {
            if (in_place)
              asio::dispatch(ex, [h, ec]() mutable { (*h)(ec); });
            else
              asio::post(ex, [h, ec]() mutable { (*h)(ec); });
          };
          s->waiter_wait = id;
        },
        token);
  }

 private:
  void ring(bool in_place) {
    std::function<void(asio::error_code, bool)> w;
    {
      MutexLock lock(s_->mu);
      if (s_->waiter)
        w = std::exchange(s_->waiter, nullptr);
      else
        s_->rung = true;
    }
    if (w) w(asio::error_code{}, in_place);
  }

  std::shared_ptr<State> s_;
};

}  // namespace zn::rt
