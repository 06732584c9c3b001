/*
 * Wakes each registered listener through a slot of its own, a bell paired with a flag. listen()
 * puts the slot in the shared set, and notify_all() copies that set under the lock, then marks and
 * rings each slot. A wait first consumes a flag already set and only otherwise sleeps on the bell.
 * The listener's destructor takes the slot out again.
 */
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
    MutexLock lock(inner_->mu);
    inner_->slots.insert(slot);
  }
  return Listener(inner_, std::move(slot));
}

void Notify::notify_all() {
  // Ring outside the lock: a bell may resume its waiter right here, and the waiter may listen again.
  std::vector<std::shared_ptr<Slot>> slots;
  {
    MutexLock lock(inner_->mu);
    // The copies share ownership, so a slot whose listener goes away during the ringing stays
    // alive until the loop is done.
    slots.assign(inner_->slots.begin(), inner_->slots.end());
  }
  for (const auto& s : slots) {
    // The flag goes up before the ring, since a waiter resumed inside ring() clears it on waking;
    // set afterwards, it would make the next wait return at once for the same notification.
    s->rung.store(true);
    s->bell.ring();
  }
}

namespace {

// Counts a waiter as asleep for as long as it exists.
class Asleep {
 public:
  explicit Asleep(std::atomic<std::size_t>& count) : count_(count) { count_.fetch_add(1); }
  Asleep(const Asleep&) = delete;
  Asleep& operator=(const Asleep&) = delete;
  ~Asleep() { count_.fetch_sub(1); }

 private:
  std::atomic<std::size_t>& count_;
};

}  // namespace

Notify::Listener::Listener(std::shared_ptr<Inner> inner, std::shared_ptr<Slot> slot)
    : inner_(std::move(inner)), slot_(std::move(slot)) {}

Notify::Listener::~Listener() {
  // A moved-from listener holds no slot, so there is nothing to take out.
  if (!slot_) return;
  MutexLock lock(inner_->mu);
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
  bool rung = false;
  {
    Asleep asleep(inner_->asleep);
    auto which = co_await (slot_->bell.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    // Index 0 is the bell, the first operand of ||; index 1 is the timer.
    rung = which.index() == 0;
  }
  slot_->rung.store(false);
  co_return rung;
}

asio::awaitable<void> Notify::Listener::wait() {
  if (slot_->rung.exchange(false)) {
    slot_->bell.reset();
    co_return;
  }
  {
    Asleep asleep(inner_->asleep);
    co_await slot_->bell.async_wait(asio::use_awaitable);
  }
  slot_->rung.store(false);
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zn::rt
