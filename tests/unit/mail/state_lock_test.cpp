#include <gtest/gtest.h>

#include <thread>

#include "daemon/state/state.hpp"

namespace zn::test {
namespace {

// Steps that must never run under the state mutex stop a debug build when they do; the lock knows
// which thread holds it, also after an early unlock.
TEST(StateLock, KnowsItsThreadAndStopsWhatMustNotRunUnderIt) {
  daemon::Shared s;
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

}  // namespace
}  // namespace zn::test
