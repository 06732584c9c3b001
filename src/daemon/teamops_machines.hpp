#pragma once
// The machines of the team as the who-list and the team information show them.

#include <vector>

#include "daemon/state.hpp"
#include "ipc/records.hpp"

namespace zn::daemon::teamops {

// This machine first. Without a team (and, until the team network is part of the daemon, always) the
// one row of this machine: online, no link, no round trip, never seen, unverified.
std::vector<ipc::MachineInfo> machine_infos(Shared& s);

// The `team` op. Without a team: "not in a team yet: `{} init <team>` or `{} join <invite>`".
ipc::TeamInfo team_info(Shared& s);

}  // namespace zn::daemon::teamops
