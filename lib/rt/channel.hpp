#pragma once
// An unbounded many-sender, one-receiver channel. Sending never waits. The receiver sees the end once
// every sender is gone and the queue is empty; a sender sees the end (send returns false) once the
// receiver is gone.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/bell.hpp"
#include "rt/thread_safety.hpp"

namespace zn::rt {

namespace detail {
template <typename T>
struct ChannelState {
  explicit ChannelState(const asio::any_io_executor&) {}
  Mutex mu;
  std::deque<T> queue GUARDED_BY(mu);
  std::size_t senders GUARDED_BY(mu) = 0;
  bool receiver_gone GUARDED_BY(mu) = false;
  Bell bell;
  void ring() { bell.ring(); }
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    MutexLock lock(s_->mu);
    ++s_->senders;
  }
  Sender(const Sender& o) : Sender(o.s_ ? Sender(o.s_) : Sender()) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `v`; false (and `v` dropped) when the receiver is gone or this sender is empty. A receiver
  // waiting on a thread that runs its executor takes `v` inside this call.
  bool send(T v) const { return send(std::move(v), true); }
  // The same, but the receiver wakes later, never inside this call: for a sender that holds a lock.
  bool send_posted(T v) const { return send(std::move(v), false); }
  bool closed() const {
    if (!s_) return true;
    MutexLock lock(s_->mu);
    return s_->receiver_gone;
  }
  // How many sent values wait for the receiver.
  std::size_t queued() const {
    if (!s_) return 0;
    MutexLock lock(s_->mu);
    return s_->queue.size();
  }
  explicit operator bool() const { return s_ != nullptr; }
  void reset() {
    if (!s_) return;
    bool last;
    {
      MutexLock lock(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->ring();
    s_.reset();
  }

 private:
  bool send(T v, bool in_place) const {
    if (!s_) return false;
    {
      MutexLock lock(s_->mu);
      if (s_->receiver_gone) return false;
      s_->queue.push_back(std::move(v));
    }
    if (in_place)
      s_->bell.ring();
    else
      s_->bell.ring_posted();
    return true;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, or none once every sender is gone and nothing is queued.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      {
        MutexLock lock(s_->mu);
        if (!s_->queue.empty()) {
          T v = std::move(s_->queue.front());
          s_->queue.pop_front();
          co_return std::optional<T>(std::move(v));
        }
        if (s_->senders == 0) co_return std::nullopt;
      }
      co_await s_->bell.async_wait(asio::use_awaitable);
    }
  }
  // A queued value without waiting.
  std::optional<T> try_recv() {
    MutexLock lock(s_->mu);
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  // True once every sender is gone and nothing is queued: no value will ever come (for a receiver that
  // polls with try_recv).
  bool ended() const {
    MutexLock lock(s_->mu);
    return s_->senders == 0 && s_->queue.empty();
  }
  // Ends the channel for the senders; queued values are dropped.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      MutexLock lock(s_->mu);
      s_->receiver_gone = true;
      dropped.swap(s_->queue);
    }
    s_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(const asio::any_io_executor& ex) {
  auto s = std::make_shared<detail::ChannelState<T>>(ex);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace zn::rt
