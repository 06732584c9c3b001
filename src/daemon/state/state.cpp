#include "daemon/state/state.hpp"

#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "peer/network.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "store/kv.hpp"

namespace zn::daemon {

// The bodies take the mutex itself, which the analysis knows by another name than the guard's.
StateLock::StateLock(Shared& s) NO_THREAD_SAFETY_ANALYSIS : s_(s), mu_(s.mu()) { lock(); }

StateLock::~StateLock() NO_THREAD_SAFETY_ANALYSIS {
  if (owns_) unlock();
}

void StateLock::unlock() NO_THREAD_SAFETY_ANALYSIS {
  const bool ring = std::exchange(s_.sessions_changed_pending, false);
  mu_.unlock();
  owns_ = false;
  rt::count_held_lock(-1);
  if (ring) sessions_changed(s_);
}

void StateLock::lock() NO_THREAD_SAFETY_ANALYSIS {
  mu_.lock();
  owns_ = true;
  rt::count_held_lock(1);
}

// A coroutine never holds the lock across a wait (the runtime checks it), so the thread that took it is
// the one that gives it up.
bool StateLock::held_here() { return rt::held_locks_here() > 0; }

void expect_state_unlocked(const char* what) {
#ifndef NDEBUG
  if (!StateLock::held_here()) return;
  std::fprintf(stderr, "%s under the state mutex\n", what);
  std::abort();
#else
  (void)what;
#endif
}

std::shared_ptr<peer::TeamNetwork> read_network(Shared& s) {
  util::ReadLock lock(s.network_mu);
  return s.network;
}

void raise_wakeup(const SharedPtr& s) {
  expect_state_unlocked("ringing the mail signal");  // a waiter may resume right here and want the lock
  s->mail_notifier.notify_all();
}

void sessions_changed(Shared& s) {
  if (auto net = read_network(s)) asio::post(net->executor, [net] { net->push_wake.ring(); });
}

void sessions_changed_after_unlock(Shared& s) { s.sessions_changed_pending = true; }

std::shared_ptr<peer::Host> Shared::host_handle() {
  if (!net_host) throw Error("the team network has no host in this daemon state");
  return std::shared_ptr<peer::Host>(shared_from_this(), net_host.get());
}

void Shared::exit_soon() {
  if (on_exit_soon) {
    on_exit_soon();
    return;
  }
  daemon::exit_soon(shared_from_this());
}

// The team is already gone from memory, so its row goes (what saving no team writes).
void Shared::save_removal() {
  auto& g = store->guarded;
  std::exception_ptr first;
  try {
    store::kv_delete(g.db, "team");
  } catch (...) {
    first = std::current_exception();
  }
  try {
    store::kv_put(g.db, "auto_join_off", "removed");
  } catch (...) {
    if (!first) first = std::current_exception();
  }
  if (removed_from) {
    try {
      store::kv_put(g.db, "removed_from", *removed_from);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace zn::daemon
