#include "rt/runtime.hpp"
#include "rt/bell.hpp"
#include "wait.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace zn;

TEST(Runtime, BlockOnRunsMainOnTheCallingThreadAndReturnsItsValue) {
  rt::Runtime runtime(2, 2);
  auto caller = std::this_thread::get_id();
  int v = runtime.block_on([&]() -> asio::awaitable<int> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    asio::steady_timer t(runtime.executor(), std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    co_return 42;
  }());
  EXPECT_EQ(v, 42);
}

TEST(Runtime, BlockingWorkRunsElsewhereAndItsErrorsReachTheCaller) {
  rt::Runtime runtime(2, 2);
  auto caller = std::this_thread::get_id();
  auto other = runtime.block_on([&]() -> asio::awaitable<std::thread::id> {
    co_return co_await rt::spawn_blocking([] { return std::this_thread::get_id(); });
  }());
  EXPECT_NE(other, caller);
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
    co_await rt::spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  }()),
               std::runtime_error);
}

TEST(Runtime, BlockingWorkKeepsWhatItCaptures) {
  rt::Runtime runtime(2, 2);
  auto shared = std::make_shared<std::string>("kept");
  std::string got = runtime.block_on([&]() -> asio::awaitable<std::string> {
    co_return co_await rt::spawn_blocking([s = shared, copy = std::string(1000, 'x')] { return *s + copy.substr(0, 1); });
  }());
  EXPECT_EQ(got, "keptx");
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(Runtime, BlockOnReturnsWhenMainEndsEvenIfItLeftATaskRunningHere) {
  rt::Runtime runtime(1, 1);
  int v = runtime.block_on([]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, []() -> asio::awaitable<void> {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    }, asio::detached);
    co_return 7;
  }());
  EXPECT_EQ(v, 7);
}

// The hook's shape: no worker at all, its steps on an io_context the calling thread runs, blocking work
// on the pool all the same.
TEST(Runtime, WithoutWorkersBlockingWorkStillRunsAndComesBackToTheCaller) {
  asio::io_context here(1);  // outlives the pool: its thread may still be signalling it after the handoff
  rt::Runtime runtime(0, 1);
  EXPECT_EQ(runtime.workers(), 0u);
  auto got = asio::co_spawn(here, []() -> asio::awaitable<std::thread::id> {
    co_await rt::spawn_blocking([] {});
    co_return std::this_thread::get_id();
  }(), asio::use_future);
  here.run();
  EXPECT_EQ(got.get(), std::this_thread::get_id());
  EXPECT_EQ(runtime.blocking_threads(), 1u);
}

namespace {

// Waits until `count` parties have arrived or `limit` passed; true when all arrived.
class Gate {
 public:
  explicit Gate(int count) : count_(count) {}
  bool arrive_and_wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    if (++arrived_ >= count_) cv_.notify_all();
    return cv_.wait_for(lock, limit, [&] { return arrived_ >= count_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_;
  int arrived_ = 0;
};

}  // namespace

TEST(Runtime, BlockingPoolStartsThreadsOnlyWhenWorkNeedsThemAndStaysWithinItsLimit) {
  rt::Runtime runtime(1, 3);
  EXPECT_EQ(runtime.workers(), 1u);
  EXPECT_EQ(runtime.blocking_threads(), 0u);

  // One piece of work after another reuses what was started. (A piece counts as done only after it
  // has handed back its result, so the next one waits for that; under load it can take a while.)
  for (int i = 0; i < 5; ++i) {
    runtime.block_on([]() -> asio::awaitable<void> { co_await rt::spawn_blocking([] {}); }());
    zn::test::eventually([&] { return runtime.blocking_busy() == 0; });
    ASSERT_EQ(runtime.blocking_busy(), 0u);
  }
  EXPECT_EQ(runtime.blocking_threads(), 1u);

  // Three pieces that each wait for the others: they finish only if each got a thread of its own.
  Gate three(3);
  auto all_met = runtime.block_on([&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto wait = [&] { return rt::spawn_blocking([&] { return three.arrive_and_wait(zn::test::kHangGuard); }); };
    auto [a, b, c] = co_await (wait() && wait() && wait());
    co_return int(a) + int(b) + int(c);
  }());
  EXPECT_EQ(all_met, 3);
  EXPECT_EQ(runtime.blocking_threads(), 3u);

  // More work at once than the limit: it queues instead of starting more threads, and all of it runs.
  // Each piece holds its thread until the test opens the way, so all twelve are there at once.
  std::atomic<int> running{0};
  std::atomic<bool> open{false};
  std::atomic<int> done{0};
  for (int i = 0; i < 12; ++i)
    asio::post(runtime.blocking(), [&] {
      ++running;
      zn::test::eventually([&] { return open.load(); });
      ++done;
    });
  ASSERT_TRUE(zn::test::eventually([&] { return running >= 3; }));
  EXPECT_EQ(runtime.blocking_threads(), 3u);
  EXPECT_EQ(runtime.blocking_busy(), 12u);
  open = true;
  zn::test::eventually([&] { return done == 12; });
  EXPECT_EQ(done, 12);
  EXPECT_EQ(runtime.blocking_threads(), 3u);
}

TEST(Runtime, CoroutinesSpawnedOnTheBlockingPoolRunThere) {
  rt::Runtime runtime(1, 2);
  auto caller = std::this_thread::get_id();
  auto ran_on = runtime.block_on([&]() -> asio::awaitable<std::thread::id> {
    co_return co_await asio::co_spawn(
        runtime.blocking(), []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
        asio::use_awaitable);
  }());
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(runtime.blocking_threads(), 1u);
}

TEST(Runtime, WorkHandedOverFromAPoolThreadIsQueuedNotRunInline) {
  rt::Runtime runtime(1, 1);
  std::mutex m;
  std::vector<std::string> order;
  std::promise<void> both;
  asio::post(runtime.blocking(), [&] {
    asio::post(runtime.blocking(), [&] {
      std::lock_guard lock(m);
      order.push_back("second");
      both.set_value();
    });
    std::lock_guard lock(m);
    order.push_back("first");
  });
  ASSERT_EQ(both.get_future().wait_for(zn::test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

TEST(Runtime, ShutdownWaitsForRunningBlockingWork) {
  std::atomic<bool> finished{false};
  std::promise<void> started;
  {
    rt::Runtime runtime(1, 1);
    asio::post(runtime.blocking(), [&] {
      started.set_value();
      // Work still running when the shutdown below begins (it stops the workers first).
      zn::test::eventually([&] { return runtime.io().stopped(); });
      finished = true;
    });
    started.get_future().wait();
  }
  EXPECT_TRUE(finished);
}

TEST(Runtime, OneWorkerPerProcessorCountsOnlyTheProcessorsItMayRunOn) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned pinned = rt::Runtime::per_processor();
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(pinned, 1u);
  EXPECT_EQ(rt::Runtime::per_processor(), static_cast<unsigned>(CPU_COUNT(&before)));
}

// A main resumed by a bell rung on another thread: the ringer lets go of its hold on the calling thread's
// queue only after the resumption is queued, possibly after block_on returned and the next one began.
// That late release must not end the next block_on before its main has run.
TEST(Runtime, BlockOnAfterAMainRungFromAnotherThreadStillRunsItsMain) {
  rt::Runtime runtime(1, 1);
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<rt::Bell> to_ring;
  bool done = false;
  std::thread ringer([&] {
    for (;;) {
      std::shared_ptr<rt::Bell> bell;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return to_ring || done; });
        if (!to_ring) return;
        bell = std::exchange(to_ring, nullptr);
      }
      bell->ring();
    }
  });
  for (int i = 0; i < 20000; ++i) {
    auto bell = std::make_shared<rt::Bell>();
    std::string got = runtime.block_on([&]() -> asio::awaitable<std::string> {
      {
        std::lock_guard lock(mu);
        to_ring = bell;
      }
      cv.notify_one();
      co_await bell->async_wait(asio::use_awaitable);
      co_return "main " + std::to_string(i);
    }());
    ASSERT_EQ(got, "main " + std::to_string(i));
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  ringer.join();
}
