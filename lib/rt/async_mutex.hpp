#pragma once
// A mutex for coroutines: lock() waits without blocking a thread, waiters are served in order, and the
// lock may be held across co_await.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <memory>

namespace zn::rt {

class AsyncMutex {
  using Tokens = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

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
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  explicit AsyncMutex(const asio::any_io_executor& ex);
  asio::awaitable<Guard> lock();

 private:
  std::unique_ptr<Tokens> tokens_;
};

}  // namespace zn::rt
