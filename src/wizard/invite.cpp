#include "wizard/invite.hpp"

#include <fmt/format.h>

#include "cmd/team.hpp"
#include "team/invite.hpp"

namespace zn::wizard {

namespace {

asio::awaitable<void> invite_page(prompt::Prompter& p, const TeamDeps& d) {
  const std::string& cmd = d.setup.cmd;
  p.intro(" " + cmd + " invite ");
  const std::vector<prompt::Item> items{{"friends", "Friends", "the team link, works for everyone"},
                                        {"mine", "Another machine of mine", "a one-time code"}};
  if (p.select("Who's joining?", items, 0) == "friends") {
    const std::string line = co_await show_team_link(p, d, false);
    p.outro(fmt::format("They'll show up in `{}` once they've joined.", cmd));
    d.print_out("\n" + line + "\n\n");
    co_return;
  }
  // The code is for this person's own machine, always for a day, whatever --hours said.
  const ipc::InviteInfo invite = co_await d.daemon.invite_info(ipc::req::Invite{true, 24});
  const team::InstallCommands lines = team::install_commands(invite.code);
  // The join line names the plain program: on the other machine it is installed under that name.
  p.note("Invite code: " + invite.code,
         fmt::format("On {}: {}\n(on Windows: {})\n(or `{} join {}` if it's there already)\nWorks once, within {}h, "
                     "while this machine is online.",
                     "your other machine", lines.shell, lines.powershell, "zephanor-network", invite.code,
                     invite.hours));
  // A code that cannot be found yet says so under its note, as `invite --me` does.
  try {
    const ipc::TeamInfo team = co_await d.daemon.team_info(ipc::req::Team{});
    const auto given = team::parse_code(invite.code) ? cmd::GivenOut::code : cmd::GivenOut::link;
    if (auto note = cmd::relay_out_of_reach_note(team, given)) p.warning(*note);
  } catch (const std::exception&) {
    // The code is shown already; without the team's state there is nothing to add to it.
  }
  p.outro(fmt::format("It'll show up in `{}` once it has joined.", cmd));
}

}  // namespace

asio::awaitable<void> run_invite_wizard(prompt::Prompter& p, const TeamDeps& deps) {
  try {
    co_await invite_page(p, deps);
  } catch (const Error& e) {
    if (!prompt::is_cancel(e)) throw;
    print_cancel_outro(p, deps.setup.cmd);
  }
}

}  // namespace zn::wizard
