#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <thread>
#include <unistd.h>

#include "daemon/new_state.hpp"
#include "daemon/state/state.hpp"
#include "rt/runtime.hpp"

namespace zn::test {
namespace {

// Steps that must never run under the state mutex stop a debug build when they do; the lock knows
// which thread holds it, also after an early unlock.
TEST(StateLock, KnowsItsThreadAndStopsWhatMustNotRunUnderIt) {
  const daemon::SharedPtr state = daemon::new_state();
  daemon::Shared& s = *state;
  EXPECT_FALSE(daemon::StateLock::held_here());
  {
    daemon::StateLock lock(s);
    EXPECT_TRUE(daemon::StateLock::held_here());
    bool elsewhere = true;
    std::thread([&] { elsewhere = daemon::StateLock::held_here(); }).join();
    EXPECT_FALSE(elsewhere);
#ifndef NDEBUG
    EXPECT_DEATH(daemon::expect_state_unlocked("reading a file"), "reading a file under the state mutex");
#endif
    lock.unlock();
    EXPECT_FALSE(daemon::StateLock::held_here());
    daemon::expect_state_unlocked("reading a file");  // fine now
    lock.lock();
    EXPECT_TRUE(daemon::StateLock::held_here());
  }
  EXPECT_FALSE(daemon::StateLock::held_here());
  const bool free = s.mu().try_lock();
  EXPECT_TRUE(free);
  if (free) s.mu().unlock();
}

#ifndef NDEBUG
// A coroutine that suspends with the state lock held (here across blocking work, after an early return
// that does let it go) stops a debug build as soon as its worker's handler returns.
asio::awaitable<void> suspends_holding_the_lock(daemon::Shared& s, bool give_up_early) {
  daemon::StateLock lock(s);
  if (give_up_early) {
    lock.unlock();
    co_return;
  }
  co_await rt::spawn_blocking([] {});
}

TEST(StateLock, ACoroutineSuspendedHoldingItStopsTheProcess) {
  EXPECT_DEATH(
      {
        const daemon::SharedPtr s = daemon::new_state();
        rt::Runtime runtime(1);
        runtime.block_on(suspends_holding_the_lock(*s, false));
      },
      "a coroutine suspended holding the state mutex");
  EXPECT_DEATH(
      {
        const daemon::SharedPtr s = daemon::new_state();
        rt::Runtime runtime(1);
        asio::co_spawn(runtime.executor(), suspends_holding_the_lock(*s, false), asio::detached);
        runtime.block_on([]() -> asio::awaitable<void> { co_await rt::spawn_blocking([] { for (;;) pause(); }); }());
      },
      "a coroutine suspended holding the state mutex");
}

TEST(StateLock, ALockLetGoBeforeTheSuspensionPasses) {
  const daemon::SharedPtr s = daemon::new_state();
  rt::Runtime runtime(1);
  runtime.block_on(suspends_holding_the_lock(*s, true));
  EXPECT_FALSE(daemon::StateLock::held_here());
}
#endif

}  // namespace
}  // namespace zn::test
