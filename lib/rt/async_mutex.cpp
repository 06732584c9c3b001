#include "rt/async_mutex.hpp"

#include <asio/use_awaitable.hpp>

namespace zn::rt {

// The channel holds one token while the mutex is free; lock takes it, unlock gives it back.
AsyncMutex::AsyncMutex(const asio::any_io_executor& ex) : tokens_(std::make_unique<Tokens>(ex, 1)) {
  tokens_->try_send(asio::error_code{}, 0);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await tokens_->async_receive(asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::Guard::unlock() {
  if (!m_) return;
  m_->tokens_->try_send(asio::error_code{}, 0);
  m_ = nullptr;
}

}  // namespace zn::rt
