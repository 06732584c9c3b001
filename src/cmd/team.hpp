#pragma once
// The team commands of the command line: init, join, invite, link, team, and the team changes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "cli/command.hpp"
#include "client/client.hpp"
#include "ipc/records.hpp"

namespace zn::cmd {

// "Join the zephanor-network: {url}".
std::string invite_line(const ipc::LinkInfo& link);
// The team document of `init --json`, `join --json`, `link --json` and `team --json`; `set_up_for`
// only when agents were set up.
std::string team_json_text(const ipc::TeamInfo& team, const ipc::LinkInfo& link,
                           const std::optional<std::vector<std::string>>& set_up_for);
asio::awaitable<std::string> team_json(client::ClientPtr c, std::optional<std::vector<std::string>> set_up_for);

asio::awaitable<void> run_init(cli::CliCommand::Init c);
asio::awaitable<void> run_join(cli::CliCommand::Join c);
asio::awaitable<void> run_link(bool new_link, bool json);
// `invite --code` / `--me`: hours are limited to 1..720 before they are asked for.
std::uint64_t invite_hours(std::uint64_t asked);
// What `invite --code` / `--me` prints for the daemon's reply; `person` names the cloud-agent line.
std::string invite_text(const ipc::InviteInfo& info, bool me, const std::string& person);
asio::awaitable<void> run_invite_code(bool me, std::uint64_t hours);
// What a relay this machine cannot reach now (the team's `relay_connected` false) means for what was
// just given out, a link (the long form too) or a four-word code: one line, without its line feed;
// none while the relay is reached or the network does not run.
enum class GivenOut { link, code };
std::optional<std::string> relay_out_of_reach_note(const ipc::TeamInfo& team, GivenOut given);
asio::awaitable<void> run_team(bool json);
// proof, remove, leave and relay: the daemon's text on a line of its own; `leave` and `relay` then
// wait for the daemon to end.
asio::awaitable<void> run_team_change(ipc::Request request);

}  // namespace zn::cmd
