#include "quic/strand.hpp"

#include <asio/experimental/as_tuple.hpp>

#include "rt/error.hpp"

namespace zn::quic::detail {

asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw Error("cancelled");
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
