#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>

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
