#pragma once
// The machines of the team as the who-list and the team information show them.

#include <optional>
#include <vector>

#include "daemon/state/state.hpp"
#include "ipc/records.hpp"
#include "store/sqlite.hpp"
#include "team/held.hpp"

namespace zn::teamops {

// This machine first, then the team's other active admitted machines by person and machine, with
// their connection, path and last presence from the running network. Without a team the one row of
// this machine: online, no link, no round trip, never seen, unverified.
std::vector<ipc::MachineInfo> machine_infos(daemon::Shared& s);
// The same from a ledger the caller has already copied.
std::vector<ipc::MachineInfo> machine_infos(daemon::Shared& s, const team::HeldLedger& ledger);

// The `team` op. Without a team: "not in a team yet: `{} init <team>` or `{} join <invite>`".
ipc::TeamInfo team_info(daemon::Shared& s);

// The message counts of the last seven days and tomorrow (empty when the query fails).
std::vector<ipc::DayCount> day_counts(daemon::Shared& s);

}  // namespace zn::teamops
