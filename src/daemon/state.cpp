#include "daemon/state.hpp"

#include <cstdio>
#include <cstdlib>

namespace zn::daemon {

namespace {
// A coroutine never holds the lock across a wait, so the thread that took it is the one that gives it up.
thread_local int held_on_this_thread = 0;
}  // namespace

StateLock::StateLock(Shared& s) : lock_(s.mu()) { ++held_on_this_thread; }

StateLock::~StateLock() {
  if (lock_.owns_lock()) --held_on_this_thread;
}

void StateLock::unlock() {
  lock_.unlock();
  --held_on_this_thread;
}

void StateLock::lock() {
  lock_.lock();
  ++held_on_this_thread;
}

bool StateLock::held_here() { return held_on_this_thread > 0; }

void expect_state_unlocked(const char* what) {
#ifndef NDEBUG
  if (!StateLock::held_here()) return;
  std::fprintf(stderr, "%s under the state mutex\n", what);
  std::abort();
#else
  (void)what;
#endif
}

}  // namespace zn::daemon
