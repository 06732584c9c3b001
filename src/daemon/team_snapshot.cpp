/*
 * Copies the team under the state lock, so callers read it unlocked.
 */
#include "daemon/team_snapshot.hpp"

namespace zn::daemon::teamops {

std::optional<team::TeamState> team_snapshot(Shared& s) {
  StateLock lock(s);
  if (!s.store) return std::nullopt;
  return s.store->guarded.team;
}

}  // namespace zn::daemon::teamops
