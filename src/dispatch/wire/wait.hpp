#pragma once
// Time limits around awaitables: the first of the operation and the timer decides, and the other is
// cancelled. Unlike asio's `||`, an operation that fails ends the wait at once with its error.

#include <chrono>
#include <exception>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zn::dispatch::wire {

// The operation's result, or none when `limit` (an awaitable that ends as the limit passes) ended first.
// The operation's error is rethrown.
template <typename T>
asio::awaitable<std::optional<T>> within(asio::awaitable<void> limit, asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, error, value, limit_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
                                                       asio::co_spawn(ex, std::move(limit), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)limit_error;  // the limit's own end, or its cancellation once the operation ended
  if (order[0] != 0) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::optional<T>(std::move(value));
}

inline asio::awaitable<void> wait_out(std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

// The operation's result, or none when `limit` passed first. The operation's error is rethrown.
template <typename T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, asio::awaitable<T> op) {
  co_return co_await within(wait_out(limit), std::move(op));
}

// The same for an operation without a result: true when it ended first.
inline asio::awaitable<bool> within(std::chrono::steady_clock::duration limit, asio::awaitable<void> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto [order, error, timer_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::experimental::deferred),
                                                       timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] != 0) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace zn::dispatch::wire
