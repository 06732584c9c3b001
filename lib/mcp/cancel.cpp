#include "mcp/cancel.hpp"

#include <asio/this_coro.hpp>

namespace zn::mcp {

void Cancellation::fire() {
  if (fired_.exchange(true)) return;
  notify_.notify_all();
}

asio::awaitable<void> Cancellation::wait() {
  // Listen before looking, so a fire between the look and the wait still wakes us.
  auto listener = notify_.listen(co_await asio::this_coro::executor);
  if (fired_.load()) co_return;
  co_await listener.wait();
}

}  // namespace zn::mcp
