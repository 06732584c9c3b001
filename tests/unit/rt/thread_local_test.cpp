// Built with optimisation even in a debug build (see CMakeLists.txt): the fault it looks for is made by
// the optimiser. A coroutine of the runtime moves between worker threads at its waits; a compiler that
// keeps a thread-local's address across a suspension makes the resumed coroutine use the previous
// thread's variable. asio keeps its per-thread memory caches and "running on this strand" marks in
// thread-locals, so in an optimised build that turns into memory corruption under parallel load.

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

thread_local pid_t this_thread_id = 0;

struct Steps {
  int threads_seen = 0;
  int wrong = 0;
};

// At every step: the thread it runs on, and what the thread-local says there.
asio::awaitable<Steps> walk() {
  auto ex = co_await asio::this_coro::executor;
  std::set<pid_t> seen;
  Steps out;
  for (int i = 0; i < 2000 && seen.size() < 3; ++i) {
    pid_t tid = ::gettid();  // a system call: never taken from an earlier step
    seen.insert(tid);
    if (this_thread_id != tid) ++out.wrong;
    asio::steady_timer t(ex, std::chrono::microseconds(100));
    co_await t.async_wait(asio::use_awaitable);
  }
  out.threads_seen = static_cast<int>(seen.size());
  co_return out;
}

TEST(ThreadLocal, ACoroutineResumedOnAnotherThreadSeesThatThreadsVariable) {
#if defined(__clang__) && __clang_major__ < 17
  GTEST_SKIP() << "clang " << __clang_major__
               << " keeps thread-local addresses across coroutine suspensions when optimising";
#endif
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&io] {
      this_thread_id = ::gettid();
      io.run();
    });
  Steps s = asio::co_spawn(io, walk(), asio::use_future).get();
  guard.reset();
  for (auto& t : threads) t.join();
  ASSERT_GE(s.threads_seen, 2) << "the coroutine never changed threads; nothing was checked";
  EXPECT_EQ(s.wrong, 0);
}

}  // namespace
