#include "cmd/team.hpp"

#include <algorithm>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/requests.hpp"
#include "cmd/stop.hpp"
#include "config/config.hpp"
#include "json/writer.hpp"
#include "net/relay_check.hpp"
#include "services/services.hpp"
#include "render/errors.hpp"
#include "render/program.hpp"
#include "render/terminal.hpp"
#include "render/text.hpp"
#include "rt/error.hpp"
#include "setup/command.hpp"
#include "team/invite.hpp"
#include "util/clipboard.hpp"

namespace zn::cmd {

namespace {

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

std::string command_name() { return render::program_command().text(); }

// The wiring after a team change stops the daemon that runs again by then, as `setup` does.
setup::StopDaemon stop_daemon() {
  return []() -> asio::awaitable<void> { co_await restart_daemon(); };
}

// `init` and `join` without --json: the setup report after a blank line.
asio::awaitable<void> set_up_agents() {
  out("\n");
  std::fflush(stdout);
  co_await setup::run_setup_command(false, false, false, stop_daemon());
}

}  // namespace

std::string invite_line(const ipc::LinkInfo& link) { return team::invite_line(link.url); }

std::string team_json_text(const ipc::TeamInfo& team, const ipc::LinkInfo& link,
                           const std::optional<std::vector<std::string>>& set_up_for) {
  nlohmann::ordered_json doc;
  doc["team_id"] = team.team_id;
  doc["team_name"] = team.name;
  doc["link"] = link.url;
  doc["invite_line"] = invite_line(link);
  doc["person"] = team.person;
  doc["machine"] = team.machine;
  std::string endpoint;
  for (const auto& m : team.machines)
    if (m.is_me) {
      endpoint = m.endpoint;
      break;
    }
  doc["endpoint"] = endpoint;
  doc["members"] = nlohmann::ordered_json::array();
  for (const auto& m : team.machines) {
    nlohmann::ordered_json row;
    row["person"] = m.person;
    row["machine"] = m.machine;
    row["endpoint"] = m.endpoint;
    row["verified"] = m.verified;
    row["has_proof"] = m.has_proof;
    row["is_me"] = m.is_me;
    row["online"] = m.is_me || m.online;
    if (m.reaching) row["reaching"] = true;
    doc["members"].push_back(std::move(row));
  }
  if (set_up_for) doc["set_up_for"] = *set_up_for;
  return json::pretty(doc) + "\n";
}

asio::awaitable<std::string> team_json(client::ClientPtr c, std::optional<std::vector<std::string>> set_up_for) {
  ipc::TeamInfo team;
  ipc::LinkInfo link;
  // Both from one daemon, asked again of the next one when it restarts between them.
  co_await client::whole_step(c, [&]() -> asio::awaitable<void> {
    team = co_await client::team_info(c, ipc::req::Team{});
    link = co_await client::link_info(c, ipc::req::Link{false});
  });
  if (team.team_id.empty())
    throw Error(fmt::format("the zephanor-network daemon running is older than this command: restart the "
                            "zephanor-network daemon (`{} stop`)",
                            command_name()));
  co_return team_json_text(team, link, set_up_for);
}

asio::awaitable<void> run_init(cli::CliCommand::Init c) {
  if (!c.team) throw Error(fmt::format("name the team: `{} init <team>` (or run it in a terminal to be asked)", command_name()));
  ipc::req::CreateTeam req;
  req.name = *c.team;
  req.person = config::person_name(c.person);
  req.relay = c.relay;
  req.proof = c.proof;
  auto first = client::new_client(std::nullopt, true);
  const ipc::TeamInfo made = co_await client::team_info(first, req);
  co_await wait_daemon_exit(client::daemon_running());
  if (c.json) {
    std::optional<std::vector<std::string>> set_up_for;
    if (!c.no_setup) set_up_for = co_await setup::wire_detected_agents(stop_daemon());
    auto again = client::new_client(std::nullopt, true);
    out(render::stderr_text(co_await team_json(again, std::move(set_up_for))));
    co_return;
  }
  out(fmt::format("Created team {}. You are {} on {}.\n", render::stderr_text(made.name), made.person, made.machine));
  if (!c.no_setup) co_await set_up_agents();
  auto again = client::new_client(std::nullopt, true);
  const ipc::LinkInfo link = co_await client::link_info(again, ipc::req::Link{false});
  out(fmt::format("\nInvite people with this line:\n{}\n", invite_line(link)));
}

asio::awaitable<void> run_join(cli::CliCommand::Join c) {
  if (!c.invite) throw Error(fmt::format("give the invite code: `{} join <code>`", command_name()));
  ipc::req::Join req;
  req.ticket = *c.invite;
  req.person = config::person_name(c.person);
  req.invited_person = !c.person;
  req.proof = c.proof;
  auto first = client::new_client(std::nullopt, true);
  const ipc::TeamInfo joined = co_await client::team_info(first, req);
  co_await wait_daemon_exit(client::daemon_running());
  std::optional<std::vector<std::string>> set_up_for;
  if (c.json) {
    if (!c.no_setup) set_up_for = co_await setup::wire_detected_agents(stop_daemon());
  } else {
    out(fmt::format("Joined team {} as {} on {}.\n", render::stderr_text(joined.name), joined.person, joined.machine));
    if (!c.no_setup) co_await set_up_agents();
  }
  auto again = client::new_client(std::nullopt, true);
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 20; ++i) {
    asio::steady_timer pause(ex, std::chrono::milliseconds(500));
    co_await pause.async_wait(asio::use_awaitable);
    bool met = false;
    try {
      const ipc::TeamInfo t = co_await client::team_info(again, ipc::req::Team{});
      for (const auto& m : t.machines) met = met || (!m.is_me && m.online);
    } catch (const std::exception&) {
      // Asked again after the next pause; the daemon may be restarting into the team.
    }
    if (met) break;
  }
  if (c.json) {
    out(render::stderr_text(co_await team_json(again, std::move(set_up_for))));
    co_return;
  }
  try {
    const ipc::TeamInfo t = co_await client::team_info(again, ipc::req::Team{});
    out("\n" + render::stderr_text(render::print_team(t)));
  } catch (const std::exception&) {
    // The join is done and said; a listing the daemon cannot give yet is left out.
  }
  try {
    const ipc::LinkInfo link = co_await client::link_info(again, ipc::req::Link{false});
    out(fmt::format("\nInvite people with this line:\n{}\n", invite_line(link)));
  } catch (const std::exception&) {
    // Likewise the invite line: `link` shows it later.
  }
}

namespace {

// A relay this machine cannot reach now leaves whoever uses the link or code just given out without a
// way to this machine until it can: said on standard error, beside it.
asio::awaitable<void> say_if_relay_out_of_reach(client::ClientPtr c, GivenOut given) {
  ipc::TeamInfo team;
  try {
    team = co_await client::team_info(c, ipc::req::Team{});
  } catch (const std::exception&) {
    co_return;  // the link is out already; without the team's state there is nothing to add to it
  }
  if (auto note = relay_out_of_reach_note(team, given)) {
    const std::string text = *note + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

}  // namespace

asio::awaitable<void> run_link(bool new_link, bool json) {
  auto c = client::new_client(std::nullopt, true);
  const ipc::LinkInfo link = co_await client::link_info(c, ipc::req::Link{new_link});
  if (json) {
    out(render::stderr_text(co_await team_json(c, std::nullopt)));
    co_await say_if_relay_out_of_reach(c, GivenOut::link);
    co_return;
  }
  const std::string line = invite_line(link);
  // Only a person at a terminal wants the clipboard touched; a script gets the text alone.
  const bool copied = render::can_prompt() && util::copy_to_clipboard(line);
  out(fmt::format("Team link for {}{}:\n\n{}\n\n", render::stderr_text(link.team), copied ? " (on your clipboard)" : "",
                  line));
  out(fmt::format("Whoever pastes this line to their coding agent joins the team. `{} link --new` replaces it.\n",
                  command_name()));
  std::fflush(stdout);
  co_await say_if_relay_out_of_reach(c, GivenOut::link);
}

std::optional<std::string> relay_out_of_reach_note(const ipc::TeamInfo& team, GivenOut given) {
  if (!team.relay_connected || *team.relay_connected) return std::nullopt;
  // A four-word code is found only through this machine's relay (or on its own network); a link, the
  // long form too, names the team's machines and their relay.
  const std::string_view meaning =
      given == GivenOut::code ? "the code can't work yet: whoever uses it finds this machine only once it can"
                              : "the link works, but whoever uses it reaches this machine only once it can";
  return fmt::format("This machine can't reach its relay {} right now: {} (`{} doctor` checks).",
                     team.relay ? render::stderr_text(*team.relay) : std::string("Sorvel's (the default)"), meaning,
                     command_name());
}

std::uint64_t invite_hours(std::uint64_t asked) { return std::clamp<std::uint64_t>(asked, 1, 720); }

std::string invite_text(const ipc::InviteInfo& info, bool me, const std::string& person) {
  const std::string_view whom = me ? "another machine of yours" : "a teammate";
  // A team on a relay of its own has no four-word codes (they are looked up on Sorvel's relay): the
  // daemon gives the long form in their place.
  const bool words = team::parse_code(info.code).has_value();
  std::string text = words ? fmt::format("One-time code for {}: {}\n\n", whom, info.code)
                           : fmt::format("One-time invite for {} (the long form: a team on its own relay has no "
                                         "four-word codes):\n\n{}\n\n",
                                         whom, info.code);
  if (!me)
    text += fmt::format(
        "To invite people, the invite line is better: `{} link` gives it (Join the zephanor-network: <link>).\n\n",
        command_name());
  text += fmt::format("With the {}, they run this, which installs the zephanor-network engine and joins (their name "
                      "unverified):\n\n",
                      words ? "code" : "invite");
  const team::InstallCommands install = team::install_commands(info.code);
  text += fmt::format("  {}\n\nOn Windows, in PowerShell:\n\n  {}\n\n", install.shell, install.powershell);
  if (!words) {
    text += fmt::format("(or `zephanor-network join` with it if it's installed). Works once, within {}h, while one of "
                        "the team's machines is online.\n",
                        info.hours);
  } else {
    text += fmt::format(
        "(or `zephanor-network join {}` if it's installed). Works once, within {}h, while this machine is online.\n",
        info.code, info.hours);
    text += fmt::format("If this machine will be offline, use the long form instead: zephanor-network join {}\n",
                        info.ticket);
  }
  if (me)
    text += fmt::format("\nFor a cloud agent of yours (Grok Bot, Quib, Tavo, …), send it: join my zephanor-network team as {}: {}\n",
                        person, services::join_page_url(info.ticket));
  return text;
}

asio::awaitable<void> run_invite_code(bool me, std::uint64_t hours) {
  auto c = client::new_client(std::nullopt, true);
  const ipc::InviteInfo info = co_await client::parse_invite_info(c, ipc::req::Invite{me, invite_hours(hours)});
  out(invite_text(info, me, me ? config::person_name(std::nullopt) : std::string()));
  std::fflush(stdout);
  // The long form is a link: it reaches the team's machines through the team's relay.
  co_await say_if_relay_out_of_reach(c, team::parse_code(info.code) ? GivenOut::code : GivenOut::link);
}

asio::awaitable<void> run_team(bool json) {
  auto c = client::new_client(std::nullopt, true);
  if (json) {
    out(render::stderr_text(co_await team_json(c, std::nullopt)));
    co_return;
  }
  const ipc::TeamInfo t = co_await client::team_info(c, ipc::req::Team{});
  out(render::stderr_text(render::print_team(t)));
}

asio::awaitable<void> run_team_change(ipc::Request request) {
  const bool proof = std::holds_alternative<ipc::req::Proof>(request);
  bool restarts = std::holds_alternative<ipc::req::Leave>(request);
  auto c = client::new_client(std::nullopt, true);
  // The daemon restarts onto another relay only: for the one the team has, it only says so.
  if (const auto* relay = std::get_if<ipc::req::SetRelay>(&request))
    restarts = !net::same_relay((co_await client::team_info(c, ipc::req::Team{})).relay, relay->url);
  const std::string text = co_await client::request_string(c, std::move(request));
  out((proof ? text : render::stderr_text(text)) + "\n");
  if (restarts) co_await wait_daemon_exit(client::daemon_running());
}

}  // namespace zn::cmd
