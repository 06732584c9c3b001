#pragma once
// The cancellation signal of one request: fired once (by the client's notifications/cancelled, or when
// the connection ends), watched by the code that serves the request.

#include <asio/awaitable.hpp>
#include <atomic>

#include "rt/notify.hpp"

namespace zn::mcp {

class Cancellation {
 public:
  void fire();
  bool fired() const { return fired_.load(); }
  // Completes once the signal has fired (at once when it already has). Cancellable, so it can race
  // other work with asio's awaitable operators.
  asio::awaitable<void> wait();

 private:
  std::atomic<bool> fired_{false};
  rt::Notify notify_;
};

}  // namespace zn::mcp
