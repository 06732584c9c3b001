#pragma once
// The daemon's shared state: one reference-counted record held by run(), every background task and
// every connection task. The state mutex guards the database, the team ledger and the daemon's maps; it
// is held only for short sections, through a StateLock (below), never across a wait. Lock order: the
// state mutex may be held while the team-network slot is read, never the other way round.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <chrono>
#include <functional>

#include "ask/state/state.hpp"
#include "daemon/state/live_session.hpp"
#include "peer/host.hpp"
#include "rt/async_mutex.hpp"
#include "mail/state/state.hpp"
#include "sessions/state/state.hpp"
#include "store/store.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "util/thread_safety.hpp"

namespace zn::peer {
struct TeamNetwork;
}

namespace zn::daemon {

struct Shared;
using SharedPtr = std::shared_ptr<Shared>;
// The one way a state is built (daemon/new_state.hpp), with the hooks every state needs.
SharedPtr new_state();

// The daemon's shared state (see StateLock for its guard).
struct Shared : std::enable_shared_from_this<Shared> {
  // Only new_state makes one: a state built elsewhere would run without its hooks.
  class Made {
    Made() = default;
    friend SharedPtr new_state();
  };
  explicit Shared(Made) {}

  // This machine's names, as the store settles them.
  std::string person;
  std::string machine;
  std::int64_t started_at = 0;

  // The opened store (database, configuration, ledger). Set once before any connection is served.
  std::shared_ptr<store::Store> store;

  // The state mutex: the store's main lock, which guards the database and the ledger as well; a state
  // without a store (tests) uses a lock of its own. Only StateLock takes it; the analysis knows it as
  // util::state_mutex, whichever of the two it is.
  util::Mutex& mu() RETURN_CAPABILITY(util::state_mutex) { return store ? store->main : own_mu; }
  util::Mutex own_mu;
  // ---- guarded by the state mutex ----
  std::uint64_t connection_counter GUARDED_BY(util::state_mutex) = 0;
  std::unordered_map<std::uint64_t, rt::Sender<std::string>> connections GUARDED_BY(util::state_mutex);
  std::unordered_map<std::string, LiveSession> live_sessions GUARDED_BY(util::state_mutex);
  std::unordered_map<std::string, std::uint64_t> inbox_waiters GUARDED_BY(util::state_mutex);
  // id -> monotonic ms handed out
  std::unordered_map<std::string, std::int64_t> pushed_ids GUARDED_BY(util::state_mutex);
  // This machine's removal from the team is in memory but not yet in the store (forget_team).
  bool removal_unsaved GUARDED_BY(util::state_mutex) = false;
  // What save_removal keeps of the removal under kv "removed_from" (teamops/removal.hpp), when known.
  std::optional<std::string> removed_from GUARDED_BY(util::state_mutex);
  // The local sessions changed under the lock: sessions_changed rings once the lock is let go.
  bool sessions_changed_pending GUARDED_BY(util::state_mutex) = false;
  // `leave` has put this machine's leaving record in the ledger and is sending it: a merge meanwhile
  // that finds this machine out leaves the rest to it, so the record goes out before the restart.
  bool leaving GUARDED_BY(util::state_mutex) = false;
  // ---- own locks ----
  // The session registry's off-folder map and sweep time (under mu()) and its git cache (own lock).
  sessions::RegistryState registry;
  rt::Notify mail_notifier;
  // Messaging's loop guard, idle watchers and pop-up spacing (its own comments say which lock).
  mail::MailState mail;
  // The ask pop-ups (own locks).
  ask::AskState ask;

  // The running team network, when one runs.
  util::SharedMutex network_mu;
  std::shared_ptr<peer::TeamNetwork> network GUARDED_BY(network_mu);
  // Serialises team network starts; held across a start's waits.
  rt::AsyncMutex network_start_lock;
  // Invites are made one at a time; held across an invite's waits.
  rt::AsyncMutex invite_lock;
  // The presence has said once this run that not every kept name fits.
  std::atomic<bool> kept_notice{false};
  // Set by tests that run a daemon state inside another process: exit_soon only records the wish.
  std::function<void()> on_exit_soon;
  // Set by tests: the monotonic clock of the team networks this state starts (their retry delays).
  std::function<std::chrono::steady_clock::time_point()> network_clock;
  // Set by tests: sets the limits of each team network this state starts (a send's ack wait) before it runs.
  std::function<void(peer::TeamNetwork&)> network_options;

  // Writes the rows that keep a removal across a restart (no "team" row, auto_join_off = "removed",
  // and removed_from when set), each whatever the others give; throws the first failure.
  void save_removal() REQUIRES(util::state_mutex);
  // Restarts the daemon (exit_soon below), or only calls on_exit_soon where a test set it.
  void exit_soon();

  // The team network's host, set once before a network starts (daemon::install_net_host: its calls
  // go to the features, which build on this state). The network holds it weakly through host_handle,
  // which shares this state's lifetime, so the network never keeps a stopped daemon alive.
  std::unique_ptr<peer::Host> net_host;
  std::shared_ptr<peer::Host> host_handle();
};

// The state mutex, held: the one way daemon code takes it, so that what runs under it reads as such in
// the code. A function documented "state mutex held" is called only inside a StateLock's scope. Nothing
// waits (co_await), rings a signal, sends on a channel, reads another program's files or runs a program
// while one is alive on its thread: the receiver of a signal may resume inline and want the lock, and
// every other request waits for it. Code that must never run under it says so with
// expect_state_unlocked(), which stops a debug build at once where the rule is broken.
class [[nodiscard]] SCOPED_CAPABILITY StateLock {
 public:
  explicit StateLock(Shared& s) ACQUIRE(util::state_mutex);
  ~StateLock() RELEASE();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;

  // Gives the mutex up early (before a signal or a slow step); lock() takes it again.
  void unlock() RELEASE();
  void lock() ACQUIRE();

  // True while this thread holds the state mutex through a StateLock.
  static bool held_here();

 private:
  Shared& s_;
  util::Mutex& mu_;
  bool owns_ = false;
};

// For steps that must never run under the state mutex (`what` names the step in the failure).
void expect_state_unlocked(const char* what);

// Starts the exit task: 150 ms for the reply to go out, close the team network, take the state mutex so
// that no store operation is cut in half, remove the socket, and end the process with status 0.
void exit_soon(SharedPtr shared);

// A clone of the running team network's handle, or none.
std::shared_ptr<peer::TeamNetwork> read_network(Shared& s);

// The local sessions changed: the presence loop looks again (its bell rings from a posted handler, so
// this may be called with the state mutex held).
void sessions_changed(Shared& s);
// The same, rung by the StateLock that holds the mutex when it lets it go (once, however many changes).
void sessions_changed_after_unlock(Shared& s) REQUIRES(util::state_mutex);
// Raises the mail wake-up signal. Call it with the state mutex released: the signal rings outside its
// own lock, and a waiter on the caller's own strand may resume in place.
void raise_wakeup(const SharedPtr& s);

}  // namespace zn::daemon
