#pragma once
// A copy of the team ledger taken under the state mutex, so the caller can work on it without the lock.

#include <optional>

#include "daemon/state/state.hpp"
#include "team/held.hpp"
#include "team/records.hpp"

namespace zn::teamops {

// The current ledger, or none without a team. Must not be called with the state mutex held.
std::optional<team::TeamState> team_snapshot(daemon::Shared& s);
// The same with its active members, as held (no replay).
team::HeldLedger held_snapshot(daemon::Shared& s);
// Whether this machine is in a team now, without a copy. Must not be called with the state mutex held.
bool in_team(daemon::Shared& s);

}  // namespace zn::teamops
