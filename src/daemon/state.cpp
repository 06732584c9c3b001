#include "daemon/state.hpp"

#include <cstdio>
#include <cstdlib>

namespace zn::daemon {

namespace {
// A coroutine never holds the lock across a wait, so the thread that took it is the one that gives it up.
thread_local int held_on_this_thread = 0;
}  // namespace

// The bodies take the mutex itself, which the analysis knows by another name than the guard's.
StateLock::StateLock(Shared& s) NO_THREAD_SAFETY_ANALYSIS : mu_(s.mu()) { lock(); }

StateLock::~StateLock() NO_THREAD_SAFETY_ANALYSIS {
  if (owns_) unlock();
}

void StateLock::unlock() NO_THREAD_SAFETY_ANALYSIS {
  mu_.unlock();
  owns_ = false;
  --held_on_this_thread;
}

void StateLock::lock() NO_THREAD_SAFETY_ANALYSIS {
  mu_.lock();
  owns_ = true;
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
