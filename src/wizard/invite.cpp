#include "wizard/invite.hpp"

#include <fmt/format.h>

#include "cmd/team.hpp"
#include "team/invite.hpp"

namespace zn::wizard {

namespace {

// The note under a link or a code that cannot reach this machine yet, as `link` and `invite` print it.
asio::awaitable<void> warn_if_relay_out_of_reach(prompt::Prompter& p, const TeamDeps& d, cmd::GivenOut given) {
  try {
    const ipc::TeamInfo team = co_await d.daemon.team_info(ipc::req::Team{});
    if (auto note = cmd::relay_out_of_reach_note(team, given)) p.warning(*note);
  } catch (const std::exception&) {
    // What was given is shown already; without the team's state there is nothing to add to it.
  }
}

asio::awaitable<void> invite_page(prompt::Prompter& p, const TeamDeps& d) {
  const std::string& cmd = d.setup.cmd;
  p.intro(" " + cmd + " invite ");
  // A machine out of its team (removed, or never in one) is told so before it is asked anything.
  co_await d.daemon.team_info(ipc::req::Team{});
  const std::vector<prompt::Item> items{{"friends", "Friends", "the team link, works for everyone"},
                                        {"mine", "Another machine of mine", "a one-time code"}};
  if (p.select("Who's joining?", items, 0) == "friends") {
    const std::string line = co_await show_team_link(p, d, false);
    co_await warn_if_relay_out_of_reach(p, d, cmd::GivenOut::link);
    p.outro(fmt::format("They'll show up in `{}` once they've joined.", cmd));
    d.print_out("\n" + line + "\n\n");
    co_return;
  }
  // The code is for this person's own machine, always for a day, whatever --hours said.
  const ipc::InviteInfo invite = co_await d.daemon.invite_info(ipc::req::Invite{true, 24});
  const team::InstallCommands lines = team::install_commands(invite.code);
  if (team::parse_code(invite.code)) {
    // The join line names the plain program: on the other machine it is installed under that name.
    p.note("Invite code: " + invite.code,
           fmt::format("On {}: {}\n(on Windows: {})\n(or `{} join {}` if it's there already)\nWorks once, within {}h, "
                       "while this machine is online.",
                       "your other machine", lines.shell, lines.powershell, "zephanor-network", invite.code,
                       invite.hours));
    // A code that cannot be found yet says so under its note, as `invite --me` does.
    co_await warn_if_relay_out_of_reach(p, d, cmd::GivenOut::code);
    p.outro(fmt::format("It'll show up in `{}` once it has joined.", cmd));
    co_return;
  }
  // A team on a relay of its own gets the long form, a link: it and the lines that hold it go on standard
  // output after the outro, each on a line of its own, to be copied whole at any width.
  p.note("One-time invite link for your other machine (the long form: a team on its own relay has no four-word "
         "codes)",
         fmt::format("Below: on your other machine, run the first line (or the second on Windows, or `{} join` with "
                     "the link if it's there already).\nWorks once, within {}h, while one of the team's machines is "
                     "online.",
                     "zephanor-network", invite.hours));
  co_await warn_if_relay_out_of_reach(p, d, cmd::GivenOut::link);
  p.outro(fmt::format("It'll show up in `{}` once it has joined.", cmd));
  d.print_out(fmt::format("\n{}\n\n{}\n\n{}\n\n", lines.shell, lines.powershell, invite.code));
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
