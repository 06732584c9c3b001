#pragma once
// The machines of the team as the who-list and the team information show them.

#include <vector>

#include "daemon/state.hpp"
#include "ipc/records.hpp"
#include "store/sqlite.hpp"

namespace zn::daemon::teamops {

// This machine first, then the team's other active admitted machines by person and machine, with
// their connection, path and last presence from the running network. Without a team the one row of
// this machine: online, no link, no round trip, never seen, unverified.
std::vector<ipc::MachineInfo> machine_infos(Shared& s);

// The `team` op. Without a team: "not in a team yet: `{} init <team>` or `{} join <invite>`".
ipc::TeamInfo team_info(Shared& s);

// The message counts of the last seven days (empty when the query fails).
std::vector<ipc::DayCount> day_counts(Shared& s);
ipc::DayCount day_count_from_row(const store::Statement& row);

}  // namespace zn::daemon::teamops
