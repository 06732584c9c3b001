#include "quic/strand.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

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

asio::awaitable<void> Wake::wait() {
  co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_await throw_if_cancelled();
}

asio::awaitable<void> Wake::wait_until(asio::steady_timer::time_point deadline) {
  timer_.expires_at(deadline);
  co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  timer_.expires_at(asio::steady_timer::time_point::max());
  co_await throw_if_cancelled();
}

}  // namespace zn::quic::detail
