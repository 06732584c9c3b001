#include <gtest/gtest.h>

#include "pool.hpp"

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rt/spread.hpp"

namespace {

using zn::rt::spread;

// Every index runs once, on the caller and the helpers together, and the caller sees what each wrote.
TEST(Spread, EachIndexRunsOnceAndItsResultIsSeen) {
  zn::rt::test::Pool pool(4);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{2000}}) {
    for (unsigned helpers : {0u, 1u, 3u, 8u}) {
      std::vector<std::size_t> out(n, 0);
      std::vector<std::atomic<int>> runs(n);
      spread(pool.io.get_executor(), n, helpers, [&](std::size_t i) {
        runs[i].fetch_add(1, std::memory_order_relaxed);
        out[i] = i * i + 1;
      });
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(runs[i].load(), 1) << "n " << n << " helpers " << helpers << " index " << i;
        ASSERT_EQ(out[i], i * i + 1);  // plain writes of the helpers, read after the return
      }
    }
  }
}

// A free helper takes a share: the caller's first index waits until a helper has run one.
TEST(Spread, AFreeHelperTakesAShare) {
  zn::rt::test::Pool pool(2);
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> helper_ran{false};
  std::atomic<int> runs{0};
  spread(pool.io.get_executor(), 50, 1, [&](std::size_t) {
    runs.fetch_add(1);
    if (std::this_thread::get_id() != caller) {
      helper_ran = true;
      return;
    }
    for (int i = 0; i < 10'000 && !helper_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_TRUE(helper_ran);
  EXPECT_EQ(runs.load(), 50);
}

// A helper that never starts in time costs nothing: the caller does everything and returns, and the
// helper, run later, calls nothing (the function and what it refers to are gone by then).
TEST(Spread, AHelperThatStartsLateDoesNothing) {
  asio::io_context idle;  // no thread runs it yet
  int calls = 0;
  {
    std::vector<int> local(10, 0);
    spread(idle.get_executor(), local.size(), 2, [&](std::size_t i) {
      ++calls;
      local[i] = 1;
    });
    for (int v : local) EXPECT_EQ(v, 1);
  }
  EXPECT_EQ(calls, 10);
  EXPECT_EQ(idle.run(), 2u);  // the two helpers ran, and returned at once
  EXPECT_EQ(calls, 10);
}

}  // namespace
