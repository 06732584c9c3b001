#pragma once
// Messaging's own parts of the daemon state: the loop-guard map and the idle-watch set (both guarded
// by the state mutex), the recent pop-ups (own mutex), and the monotonic clock they read, which tests
// replace. The daemon state holds one as its member `mail`, so it lives exactly as long as that state.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace zn::daemon {
struct Shared;
}

namespace zn::daemon::mail {

using Instant = std::chrono::steady_clock::time_point;

struct MailState {
  // The monotonic clock of every window here (loop guard, pop-up spacing, back-off).
  std::function<Instant()> clock = [] { return std::chrono::steady_clock::now(); };

  // ---- guarded by the state mutex ----
  // (sender address, recipient address) -> instants of the messages let through, oldest first.
  std::map<std::pair<std::string, std::string>, std::deque<Instant>> loop_guard;
  // Session keys with an idle watcher running.
  std::set<std::string> idle_watch;

  // ---- own lock; may be taken while the state mutex is held, never the other way round ----
  std::mutex popups_mu;
  std::map<std::string, Instant> recent_popups;  // sending person -> last notification started
};

// Raises the wake-up signal. Call it with the state mutex released: the signal rings outside its own
// lock, and a waiter on the caller's own strand may resume in place.
void raise_wakeup(const std::shared_ptr<Shared>& s);

}  // namespace zn::daemon::mail
