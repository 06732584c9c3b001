#include "daemon/teamops_machines.hpp"

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "daemon/team_snapshot.hpp"
#include "render/program.hpp"
#include "rt/error.hpp"

namespace zn::daemon::teamops {

std::vector<ipc::MachineInfo> machine_infos(Shared& s) {
  ipc::MachineInfo me;
  me.person = s.person;
  me.machine = s.machine;
  me.endpoint = crypto::hex(s.store->machine_key.public_key());
  me.is_me = true;
  me.online = true;
  // With a team, the other members' rows come from the team network and the admissions, which are not
  // part of this daemon yet.
  return {me};
}

ipc::TeamInfo team_info(Shared& s) {
  auto team = team_snapshot(s);
  if (!team) {
    const std::string cmd = main::program_command().text();
    throw Error(fmt::format("not in a team yet: `{} init <team>` or `{} join <invite>`", cmd, cmd));
  }
  throw Error("team: this daemon can't show a team yet (team operations aren't built in)");
}

}  // namespace zn::daemon::teamops
