#pragma once
// What a teammate's ledger does here: the merge, under the state lock only for its short sections, and
// this machine's removal from the team once a ledger finds it out.

#include "daemon/state/state.hpp"
#include "peer/host.hpp"
#include "team/records.hpp"

namespace zn::teamops {

// Merges a received ledger, saving it when it changed and this machine is still in; a failed save
// leaves the ledger in memory as it was and reports `failed`.
peer::MergeOutcome merge_state(daemon::Shared& s, team::TeamState received);

// Drops the ledger and saves the removal (no "team" row, auto_join_off = "removed", who removed this
// machine under removed_from, no stored presence).
// A save that fails is logged and tried again every 2 s until it lands, and only then does the daemon
// restart; the stop tries once more. Whether the removal is saved now.
bool forget_team(const daemon::SharedPtr& s);

}  // namespace zn::teamops
