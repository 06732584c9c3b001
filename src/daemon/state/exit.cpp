// The daemon's exit to restart: a feature that needs a restart (a join, a removal, an update) asks for
// it through the state, without a link to the daemon's start.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <cstdio>

#include "ask/state/state.hpp"
#include "daemon/state/log.hpp"
#include "daemon/state/state.hpp"
#include "peer/loops.hpp"
#include "proc/process.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "store/database.hpp"
#include "util/paths.hpp"
#include "rt/spawn.hpp"

namespace zn::daemon {

using namespace std::chrono_literals;

namespace {

// How long an exit waits for its connections' writers to send the replies already made.
constexpr auto kRepliesLimit = 5s;

bool replies_queued(Shared& shared) {
  StateLock lock(shared);
  for (const auto& [_, lines] : shared.connections)
    if (lines.queued() > 0) return true;
  return false;
}

asio::awaitable<void> exit_task(SharedPtr shared) {
  co_await rt::sleep_for(150ms);
  if (auto net = read_network(*shared)) co_await peer::shutdown_router(*net);
  // The replies already made (a shutdown's own among them) go out first: on a starved machine the pause
  // above can pass before a connection's writer runs. A client that stopped reading is not waited for.
  const auto give_up = std::chrono::steady_clock::now() + kRepliesLimit;
  while (replies_queued(*shared) && std::chrono::steady_clock::now() < give_up) co_await rt::sleep_for(10ms);
  // Held until the process ends: an operation that has the lock finishes first, none starts after.
  StateLock held(*shared);
  // A removal from the team not saved yet: a last try, since the restart would bring the team back.
  if (shared->store && shared->removal_unsaved && !shared->store->guarded.team) {
    try {
      shared->save_removal();
    } catch (...) {
      log("this machine's removal from the team is still not saved; it may start in the team again until a "
          "teammate tells it: " + current_error_text());
    }
  }
  // Under the lock no write can follow it; the log would otherwise stay on disk at its largest.
  if (shared->store) {
    try {
      store::checkpoint_wal(shared->store->guarded.db);
    } catch (...) {
      log("write-ahead log not emptied at stop: " + Error::from_current_exception().short_form());
    }
  }
  // Nothing else ends the pop-ups' and background fetches' children once the process is gone.
  ask::kill_pop_ups(shared->ask);
  proc::end_children_at_exit();
  ::unlink(util::socket_path().c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace

void exit_soon(SharedPtr shared) {
  rt::spawn_detached(rt::Runtime::current().executor(), "exit_task", exit_task(std::move(shared)));
}

}  // namespace zn::daemon
