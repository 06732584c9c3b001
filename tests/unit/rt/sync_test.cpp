#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "pool.hpp"
#include "rt/async_mutex.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "rt/task_set.hpp"
#include "wait.hpp"

using namespace std::chrono_literals;
using zn::rt::Notify;

namespace {

using zn::rt::test::Pool;

TEST(Notify, NotificationBetweenListenAndWaitIsNotLost) {
  Pool p;
  Notify n;
  bool woke = p.run([&]() -> asio::awaitable<bool> {
    auto l = n.listen(co_await asio::this_coro::executor);
    n.notify_all();  // after the check, before the wait
    co_return co_await l.wait_until(std::chrono::steady_clock::now() + 5s);
  }());
  EXPECT_TRUE(woke);
}

TEST(Notify, NotificationBeforeListenDoesNotWake) {
  Pool p;
  Notify n;
  n.notify_all();
  auto start = std::chrono::steady_clock::now();
  bool woke = p.run([&]() -> asio::awaitable<bool> {
    auto l = n.listen(co_await asio::this_coro::executor);
    co_return co_await l.wait_until(std::chrono::steady_clock::now() + 100ms);
  }());
  EXPECT_FALSE(woke);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  EXPECT_EQ(n.asleep(), 0u);  // a wait its deadline ended is asleep no more
}

TEST(Notify, WakesEveryWaiter) {
  Pool p;
  Notify n;
  std::atomic<int> listening{0}, woke{0};
  std::vector<std::future<void>> fs;
  for (int i = 0; i < 8; ++i)
    fs.push_back(asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          auto l = n.listen(co_await asio::this_coro::executor);
          ++listening;
          if (co_await l.wait_until(std::chrono::steady_clock::now() + zn::test::kHangGuard)) ++woke;
        },
        asio::use_future));
  // All asleep, so the notification must reach each one's wait, not just its listener.
  ASSERT_TRUE(zn::test::eventually([&] { return n.asleep() == 8; }));
  EXPECT_EQ(listening, 8);
  n.notify_all();
  for (auto& f : fs) f.get();
  EXPECT_EQ(woke, 8);
  EXPECT_EQ(n.asleep(), 0u);
}

TEST(Channel, KeepsOrderAndEndsWhenSendersAreGone) {
  Pool p;
  auto [tx, rx] = zn::rt::channel<int>(p.io.get_executor());
  auto tx2 = tx;
  std::thread a([tx = std::move(tx)] {
    for (int i = 0; i < 1000; ++i) tx.send(i);
  });
  a.join();
  tx2.send(1000);
  tx2.reset();
  auto got = p.run([&rx = rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await rx.recv()) v.push_back(*x);
    co_return v;
  }());
  ASSERT_EQ(got.size(), 1001u);
  for (int i = 0; i <= 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(Channel, APollingReceiverSeesTheEndOnlyAfterTheLastQueuedValue) {
  Pool p;
  auto [tx, rx] = zn::rt::channel<int>(p.io.get_executor());
  EXPECT_FALSE(rx.ended());
  tx.send(7);
  tx.reset();
  EXPECT_FALSE(rx.ended());  // the last value still waits
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_TRUE(rx.ended());
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  Pool p;
  auto [tx, rx] = zn::rt::channel<std::string>(p.io.get_executor());
  EXPECT_TRUE(tx.send("a"));
  rx.close();
  EXPECT_FALSE(tx.send("b"));
  EXPECT_TRUE(tx.closed());
}

TEST(Channel, ReceiverWaitsForALateSend) {
  asio::io_context io;
  auto [tx, rx] = zn::rt::channel<int>(io.get_executor());
  auto f = asio::co_spawn(io, [&rx = rx]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); },
                          asio::use_future);
  io.poll();  // the receive runs until it waits: nothing is queued yet
  ASSERT_EQ(f.wait_for(0s), std::future_status::timeout);
  tx.send(7);
  io.run();
  EXPECT_EQ(f.get(), 7);
}

struct Flags {
  std::atomic<bool> started{false}, cleaned{false}, finished{false};
};

// Parameters, not lambda captures: a spawned coroutine outlives the lambda object that made it.
asio::awaitable<void> long_wait(Flags* f) {
  struct Guard {
    Flags* f;
    ~Guard() { f->cleaned = true; }
  } g{f};
  f->started = true;
  co_await zn::rt::sleep_for(60s);
  f->finished = true;
}

asio::awaitable<void> quick(Flags* f) {
  f->finished = true;
  co_return;
}

TEST(TaskSet, AbortCancelsAWaitingTaskAndRunsItsCleanUp) {
  Pool p;
  Flags f;
  {
    zn::rt::TaskSet set(p.io.get_executor());
    set.spawn("long wait", long_wait(&f));
    ASSERT_TRUE(zn::test::eventually([&] { return f.started.load(); }));
    set.abort_all();
  }
  EXPECT_TRUE(zn::test::eventually([&] { return f.cleaned.load(); }));
  EXPECT_FALSE(f.finished);
}

TEST(TaskSet, AbortBeforeTheTaskFirstWaitsStillStopsIt) {
  Pool p;
  Flags f;
  {
    zn::rt::TaskSet set(p.io.get_executor());
    set.spawn("long wait", long_wait(&f));
  }  // destroyed at once
  EXPECT_TRUE(zn::test::eventually([&] { return f.cleaned.load(); }));
  EXPECT_FALSE(f.finished);
}

TEST(TaskSet, ReapDropsFinishedTasksOnly) {
  Flags a, b;  // outlives the pool, whose end destroys the task still waiting
  Pool p;
  zn::rt::TaskSet set(p.io.get_executor());
  set.spawn("quick", quick(&a));
  set.spawn("long wait", long_wait(&b));
  ASSERT_TRUE(zn::test::eventually([&] { return a.finished && b.started; }));
  // The quick task's frame ends a moment after its flag is set: reap until it is gone, which a reap
  // that also dropped the waiting task would never show.
  EXPECT_TRUE(zn::test::eventually([&] {
    set.reap();
    return set.size() <= 1u;
  }));
  EXPECT_EQ(set.size(), 1u);
}

TEST(AsyncMutex, HoldsAcrossAwaitsWithManyThreads) {
  Pool p(8);
  zn::rt::AsyncMutex m(p.io.get_executor());
  int inside = 0, max_inside = 0, total = 0;
  std::vector<std::future<void>> fs;
  for (int i = 0; i < 32; ++i)
    fs.push_back(asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          auto g = co_await m.lock();
          ++inside;
          max_inside = std::max(max_inside, inside);
          co_await zn::rt::sleep_for(1ms);
          ++total;
          --inside;
        },
        asio::use_future));
  for (auto& f : fs) f.get();
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 32);
}

}  // namespace

namespace {

// A wait that gives up (its deadline passes first) must not cost a later ring.
TEST(Bell, ARingAfterACancelledWaitIsKept) {
  Pool p;
  zn::rt::Notify n;
  for (int round = 0; round < 3; ++round) {
    bool first = p.run([&]() -> asio::awaitable<bool> {
      auto l = n.listen(co_await asio::this_coro::executor);
      co_return co_await l.wait_until(std::chrono::steady_clock::now() + 5ms);
    }());
    EXPECT_FALSE(first);
  }
  auto [tx, rx] = zn::rt::channel<int>(p.io.get_executor());
  // a receive abandoned by a time-out, then a send: the next receive gets it at once
  bool timed_out = p.run([&rx = rx]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    auto r = co_await (rx.recv() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  tx.send(5);
  auto f = asio::co_spawn(p.io, [&rx = rx]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); },
                          asio::use_future);
  ASSERT_EQ(f.wait_for(zn::test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(f.get(), 5);
}

// Holds the lock until `release` is told.
asio::awaitable<void> hold_lock(zn::rt::AsyncMutex* m, std::atomic<bool>* held, zn::rt::Receiver<int>* release) {
  auto g = co_await m->lock();
  *held = true;
  co_await release->recv();
}

asio::awaitable<void> wait_lock(zn::rt::AsyncMutex* m, std::atomic<bool>* got) {
  auto g = co_await m->lock();
  *got = true;
}

TEST(AsyncMutex, AnAbortedWaiterGivesUpItsPlace) {
  Pool p;
  zn::rt::AsyncMutex m;
  std::atomic<bool> held{false}, aborted_got{false}, later_got{false};
  auto [release, release_rx] = zn::rt::channel<int>(p.io.get_executor());
  auto holder = asio::co_spawn(p.io, hold_lock(&m, &held, &release_rx), asio::use_future);
  ASSERT_TRUE(zn::test::eventually([&] { return held.load(); }));
  {
    zn::rt::TaskSet set(p.io.get_executor());
    set.spawn("lock wait", wait_lock(&m, &aborted_got));
    ASSERT_TRUE(zn::test::eventually([&] { return m.waiting() == 1; }));
  }  // aborted while queued
  ASSERT_TRUE(zn::test::eventually([&] { return m.waiting() == 0; }));
  auto later = asio::co_spawn(p.io, wait_lock(&m, &later_got), asio::use_future);
  ASSERT_TRUE(zn::test::eventually([&] { return m.waiting() == 1; }));
  release.send(1);
  holder.get();
  later.get();
  EXPECT_TRUE(later_got);
  EXPECT_FALSE(aborted_got);
}

// The next holder of a lock let go resumes through its executor, never inside the unlock: holders that
// each let go at once would otherwise run nested one inside another's unlock, as deep as the queue is
// long (a thousand sends at once overflowed a stack that way).
TEST(AsyncMutex, TheNextHolderResumesOnlyAfterTheUnlockReturns) {
  Pool p(1);
  zn::rt::AsyncMutex m;
  std::atomic<bool> got{false};
  const bool resumed_inside = p.run([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto g = co_await m.lock();
    asio::co_spawn(ex, wait_lock(&m, &got), asio::detached);
    while (m.waiting() == 0) co_await asio::post(ex, asio::use_awaitable);
    g.unlock();
    co_return got.load();
  }());
  EXPECT_FALSE(resumed_inside);
  EXPECT_TRUE(zn::test::eventually([&] { return got.load(); }));

  constexpr int kHolders = 20'000;
  std::atomic<int> taken{0};
  p.run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto g = co_await m.lock();
    for (int i = 0; i < kHolders; ++i)
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        auto mine = co_await m.lock();
        ++taken;
      }, asio::detached);
    while (m.waiting() < static_cast<std::size_t>(kHolders)) co_await asio::post(ex, asio::use_awaitable);
  }());
  EXPECT_TRUE(zn::test::eventually([&] { return taken.load() == kHolders; })) << taken.load();
}

}  // namespace

namespace {

// Answers `rounds` values, moving to whichever worker is free before each answer; every wait carries a
// cancellation slot, as the waits of an abortable task do.
asio::awaitable<int> echo(zn::rt::Receiver<int>* in, const zn::rt::Sender<int>* out, int rounds,
                          std::atomic<int>* moved) {
  auto ex = co_await asio::this_coro::executor;
  int last = 0;
  for (int i = 0; i < rounds; ++i) {
    auto v = co_await in->recv();
    if (!v) break;
    last = *v;
    *moved = last;
    co_await asio::post(ex, asio::use_awaitable);
    out->send(last + 1);
  }
  co_return last;
}

// Two tasks wake each other from different workers: a send completes a receive that may still be
// setting up its wait on the other thread.
TEST(Channel, ASendFromAnotherWorkerRacesNoReceive) {
  constexpr int kRounds = 20'000;
  Pool p(4);
  auto [to_a, a_in] = zn::rt::channel<int>(p.io.get_executor());
  auto [to_b, b_in] = zn::rt::channel<int>(p.io.get_executor());
  asio::cancellation_signal sig_a, sig_b;
  std::atomic<int> moved{-1};
  auto a = asio::co_spawn(p.io, echo(&a_in, &to_b, kRounds, &moved),
                          asio::bind_cancellation_slot(sig_a.slot(), asio::use_future));
  auto b = asio::co_spawn(p.io, echo(&b_in, &to_a, kRounds, &moved),
                          asio::bind_cancellation_slot(sig_b.slot(), asio::use_future));
  to_a.send(0);
  // A lost wake stops both for good, a starved machine only slows them: only a stop fails.
  for (auto* f : {&a, &b}) {
    int seen = -2;
    while (f->wait_for(zn::test::kHangGuard) != std::future_status::ready) {
      ASSERT_NE(moved.load(), seen) << "no value passed for " << zn::test::kHangGuard.count() << " s";
      seen = moved;
    }
  }
  EXPECT_EQ(a.get(), 2 * kRounds - 2);
  EXPECT_EQ(b.get(), 2 * kRounds - 1);
}

}  // namespace

namespace {

// A send on the receiver's own thread hands the value over in place; a posted one never does, so a
// sender holding a lock the receiver takes next cannot deadlock on itself.
TEST(Channel, APostedSendNeverResumesTheReceiverInPlace) {
  for (const bool posted : {false, true}) {
    asio::io_context io;  // one thread: the receiver's thread is the sender's
    auto [tx, rx] = zn::rt::channel<int>(io.get_executor());
    std::mutex mu;
    std::optional<bool> lock_free;
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          auto v = co_await rx.recv();
          EXPECT_EQ(v, 7);
          lock_free = mu.try_lock();
          if (*lock_free) mu.unlock();
        },
        asio::detached);
    io.poll();  // the receiver waits
    asio::post(io, [&, tx = tx] {
      std::lock_guard lock(mu);
      if (posted)
        tx.send_posted(7);
      else
        tx.send(7);
    });
    io.run();
    ASSERT_TRUE(lock_free.has_value());
    EXPECT_EQ(*lock_free, posted) << (posted ? "send_posted" : "send");
  }
}

}  // namespace
