#pragma once
// The interactive way into a team: start one or join one, recover from the usual join failures by
// asking again, wire every detected agent and the login service, then show the link or the team.
// Also the team link note that the invite wizard shows.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/protocol.hpp"
#include "ipc/records.hpp"
#include "prompt/prompt.hpp"
#include "wizard/setup.hpp"

namespace zn::wizard {

// The daemon as the wizards reach it: each call is one request (the program's own make a client each,
// so a request after a daemon restart meets the new daemon).
struct DaemonCalls {
  std::function<asio::awaitable<ipc::TeamInfo>(ipc::Request)> team_info;
  std::function<asio::awaitable<ipc::LinkInfo>(ipc::Request)> link_info;
  std::function<asio::awaitable<ipc::InviteInfo>(ipc::Request)> invite_info;
  std::function<asio::awaitable<void>(ipc::Request)> request_unit;
  // The process id holding daemon.lock, and the wait until that process has let go of it.
  std::function<std::optional<std::uint32_t>()> daemon_running;
  std::function<asio::awaitable<void>(std::optional<std::uint32_t>)> wait_daemon_exit;
};

struct TeamDeps {
  SetupDeps setup;  // cmd, the program's path, detection, wiring, and the daemon stop before the wiring
  DaemonCalls daemon;
  std::function<bool(const std::string&)> copy_to_clipboard;
  std::function<void(std::string_view)> print_out;  // standard output
};

TeamDeps real_team_deps(std::string cmd);

enum class TeamMode { create, join, undecided };

struct TeamInput {
  std::optional<std::string> team_name;
  std::optional<std::string> ticket;  // a team link or a four-word code
  std::optional<std::string> person;
  TeamMode mode = TeamMode::undecided;
};

// Accepted (none) when the text has a letter or digit a slug keeps; else "letters or digits, please".
std::optional<std::string> validate_name(const std::string& text);
// Accepted when the text holds a team link's mark ("tl1-", or the older "vantor1") or is a four-word
// code; only the marks are looked for, the daemon parses the link itself.
std::optional<std::string> validate_invite(const std::string& text);

// "What should teammates call you?", by default the configured (or the login's) name; the answer's slug.
std::string ask_person_name(prompt::Prompter& p);

// Asks the daemon for the link, copies its invite line ("Join the zephanor-network: <link>") to the
// clipboard, shows the "Team link for ..." note that asks to send it and returns the line for the caller
// to print.
asio::awaitable<std::string> show_team_link(prompt::Prompter& p, const TeamDeps& deps, bool new_link);

asio::awaitable<void> team_page(prompt::Prompter& p, const TeamDeps& deps, TeamInput input);

// A cancel ends with the cancel outro and success; other errors are thrown.
asio::awaitable<void> run_team_wizard(prompt::Prompter& p, const TeamDeps& deps, TeamInput input);

// "Set up A, B and C" for the display names of what the wiring set up.
std::string set_up_text(const std::vector<std::string>& names);

}  // namespace zn::wizard
