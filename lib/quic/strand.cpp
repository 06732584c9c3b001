/*
 * Supplies the waiting tools for coroutines: racing two tasks, sleeping, and a list that parks
 * coroutines until they are woken. wait() stores the suspended coroutine's handler under an id in
 * a shared State; a wake, the destructor or a cancellation takes it out of the list before
 * completing it, so each handler runs once. wait_until() parks on the timer instead, which a wake
 * cancels. No lock guards the list or the timer, so calls on one Wake have to come from its
 * strand.
 */
#include "quic/strand.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include "rt/error.hpp"

namespace zn::quic::detail {

asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw Error("cancelled");
}

asio::awaitable<size_t> race(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, ea, eb] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, std::move(a), asio::experimental::deferred),
                             asio::co_spawn(ex, std::move(b), asio::experimental::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // `order` lists the tasks as they ended: if b ends first it is {1, 0}, so eb is checked and 1
  // returned. The loser's exception, usually just its cancellation, is dropped.
  size_t first = order[0];
  auto e = first == 0 ? ea : eb;
  if (e) std::rethrow_exception(e);
  co_return first;
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

namespace {

template <typename Handler>
struct WaiterFor final : Wake::Waiter {
  // h is declared before work, so it is already built when work asks it for its executor;
  // `handler` has been moved from by then.
  explicit WaiterFor(Handler handler)
      : h(std::move(handler)),
        work(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked)) {}
  void complete() override {
    auto ex = asio::get_associated_executor(h);
    // The posted function owns the handler, so this waiter may be destroyed before it runs. The
    // tracked work is let go only after the post has queued something.
    asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(); });
    work = {};
  }
  void complete_inline() override {
    auto ex = asio::get_associated_executor(h);
    // dispatch may run the coroutine right here, so the work count is held until it returns.
    auto keep = std::move(work);
    asio::dispatch(ex, [h = std::move(h)]() mutable { std::move(h)(); });
  }
  Handler h;
  asio::any_io_executor work;
};

}  // namespace

Wake::Wake(const Strand& strand) : state_(std::make_shared<State>()), timer_(strand) {
  timer_.expires_at(asio::steady_timer::time_point::max());
}

Wake::~Wake() {
  // Nobody should still wait; if someone does, let it go rather than leave it hanging.
  auto waiters = std::move(state_->waiters);
  for (auto& [id, w] : waiters) w->complete();
}

void Wake::State::complete(uint64_t id) {
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->first == id) {
      auto w = std::move(it->second);
      waiters.erase(it);
      w->complete();
      return;
    }
  }
}

void Wake::wake() {
  auto waiters = std::move(state_->waiters);
  state_->waiters.clear();
  for (auto& [id, w] : waiters) w->complete();
  if (timed_) timer_.cancel();
}

void Wake::wake_inline() {
  // A resumed coroutine may call wait() again during the loop. It then joins the emptied member
  // list, so the loop's iterators stay valid and it is not woken twice.
  auto waiters = std::move(state_->waiters);
  state_->waiters.clear();
  for (auto& [id, w] : waiters) w->complete_inline();
  if (timed_) timer_.cancel();
}

asio::awaitable<void> Wake::wait() {
  auto state = state_;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [state](auto handler) {
        uint64_t id = state->next_id++;
        // Read before the handler is moved into the waiter.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler));
        state->waiters.emplace_back(id, std::move(w));
        // Cancellation is emitted on the strand (see on_strand); a late one finds nothing to do.
        if (slot.is_connected())
          slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
            if (auto st = weak.lock()) st->complete(id);
          });
      },
      asio::use_awaitable);
  // A wake and a cancellation complete the handler alike, with no error code, so the coroutine's
  // own state has to tell them apart.
  co_await throw_if_cancelled();
}

asio::awaitable<void> Wake::wait_until(asio::steady_timer::time_point deadline) {
  timer_.expires_at(deadline);
  timed_ = true;
  struct Untime {
    Wake* w;
    ~Untime() {
      w->timed_ = false;
      w->timer_.expires_at(asio::steady_timer::time_point::max());
    }
  } untime{this};
  // as_tuple turns the abort caused by a wake into a plain value, so wake and deadline both return
  // normally.
  co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_await throw_if_cancelled();
}

}  // namespace zn::quic::detail
