#include "rt/notify.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <vector>

#include "rt/bell.hpp"

namespace zn::rt {

struct Notify::Slot {
  explicit Slot(const asio::any_io_executor&) {}
  Bell bell;
  std::atomic<bool> rung{false};
};

Notify::Notify() : inner_(std::make_shared<Inner>()) {}

Notify::Listener Notify::listen(const asio::any_io_executor& ex) {
  auto slot = std::make_shared<Slot>(ex);
  {
    std::lock_guard lock(inner_->mu);
    inner_->slots.insert(slot);
  }
  return Listener(inner_, std::move(slot));
}

void Notify::notify_all() {
  // Ring outside the lock: a bell may resume its waiter right here, and the waiter may listen again.
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(inner_->mu);
    slots.assign(inner_->slots.begin(), inner_->slots.end());
  }
  for (const auto& s : slots) {
    s->rung.store(true);
    s->bell.ring();
  }
}

Notify::Listener::Listener(std::shared_ptr<Inner> inner, std::shared_ptr<Slot> slot)
    : inner_(std::move(inner)), slot_(std::move(slot)) {}

Notify::Listener::~Listener() {
  if (!slot_) return;
  std::lock_guard lock(inner_->mu);
  inner_->slots.erase(slot_);
}

bool Notify::Listener::notified() const { return slot_->rung.load(); }

asio::awaitable<bool> Notify::Listener::wait_until(std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (slot_->rung.exchange(false)) {
    slot_->bell.reset();
    co_return true;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto which = co_await (slot_->bell.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  slot_->rung.store(false);
  co_return which.index() == 0;
}

asio::awaitable<void> Notify::Listener::wait() {
  if (slot_->rung.exchange(false)) {
    slot_->bell.reset();
    co_return;
  }
  co_await slot_->bell.async_wait(asio::use_awaitable);
  slot_->rung.store(false);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zn::rt
