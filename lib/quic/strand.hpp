#pragma once
// The layer's threading rule: every endpoint and its connections live on one strand, because ngtcp2
// is not thread-safe. Public awaitables hop onto that strand with `on_strand`, which also carries a
// caller's cancellation (a dropped `||` branch, a timeout) across, emitted on the strand itself.

#include <chrono>
#include <functional>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zn::quic::detail {

using Strand = asio::strand<asio::any_io_executor>;

// `a` must not have started; it runs on `strand` and its result comes back to the caller's
// executor. (A caller whose own executor is `strand` runs it directly.) (Pass arguments as coroutine parameters, not lambda captures: g++ 12 mishandles
// captures of coroutine lambdas that are moved.)
template <typename T>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> a) {
  // A caller that already runs on the strand (a handler, a task spawned on the connection's
  // executor) awaits directly: no hop there and back.
  // (Asio's target() casts unchecked: compare the type first.)
  auto ex = co_await asio::this_coro::executor;
  if (ex.target_type() == typeid(Strand) && *ex.template target<Strand>() == strand) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(a);
      co_return;
    } else {
      co_return co_await std::move(a);
    }
  }
  auto cs = co_await asio::this_coro::cancellation_state;
  auto slot = cs.slot();
  if (!slot.is_connected()) {
    if constexpr (std::is_void_v<T>) {
      co_await asio::co_spawn(strand, std::move(a), asio::use_awaitable);
      co_return;
    } else {
      co_return co_await asio::co_spawn(strand, std::move(a), asio::use_awaitable);
    }
  }
  auto sig = std::make_shared<asio::cancellation_signal>();
  {
    slot.assign([strand, sig](asio::cancellation_type type) {
      asio::post(strand, [sig, type] { sig->emit(type); });
    });
  }
  struct Clear {
    asio::cancellation_slot s;
    ~Clear() {
      if (s.is_connected()) s.clear();
    }
  } clear{slot};
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand, std::move(a), asio::bind_cancellation_slot(sig->slot(), asio::use_awaitable));
  } else {
    co_return co_await asio::co_spawn(strand, std::move(a),
                                      asio::bind_cancellation_slot(sig->slot(), asio::use_awaitable));
  }
}

// Runs `a` and `b` together and returns as soon as either ends, success or failure (unlike the
// `||` operator, which waits for a success): 0 or 1 for the one that ended first, whose exception
// is rethrown. The other is cancelled and awaited.
asio::awaitable<size_t> race(asio::awaitable<void> a, asio::awaitable<void> b);

// Sleeps for `d` (cancellable).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Wakes every coroutine waiting on it (on the strand); each rechecks its own condition, so a wake
// is never lost. `wait` throws when the waiting operation itself is cancelled. A waiter resumes by
// one post to its own executor (a timer's cancellation would take a trip through the scheduler
// first), and a pending wait keeps its executor's work count up like any other operation.
class Wake {
 public:
  explicit Wake(const Strand& strand);
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  void wake();
  // The same, but a waiter on the strand the caller runs on resumes at once, inside this call,
  // until it next suspends. Only where re-entry is safe (never inside an ngtcp2 call).
  void wake_inline();
  asio::awaitable<void> wait();
  // For a Wake with a single waiter: also returns at `deadline`.
  asio::awaitable<void> wait_until(asio::steady_timer::time_point deadline);

  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete() = 0;
    virtual void complete_inline() = 0;
  };
  // The waiters outlive nothing: a cancellation that comes after the Wake is gone finds no state.
  struct State {
    uint64_t next_id = 0;
    std::vector<std::pair<uint64_t, std::unique_ptr<Waiter>>> waiters;
    void complete(uint64_t id);
  };

 private:
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;  // wait_until's deadline
  bool timed_ = false;
};

// Throws "cancelled" when the current coroutine has been asked to stop.
asio::awaitable<void> throw_if_cancelled();

}  // namespace zn::quic::detail
