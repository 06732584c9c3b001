#include "cmd/doctor.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ipc/protocol.hpp"
#include "mcp/probe.hpp"
#include "net/endpoint.hpp"
#include "client/client.hpp"
#include "client/requests.hpp"
#include "config/config.hpp"
#include "render/errors.hpp"
#include "render/program.hpp"
#include "render/terminal.hpp"
#include "render/text.hpp"
#include "rt/error.hpp"
#include "setup/agents.hpp"
#include "setup/exe.hpp"
#include "setup/files.hpp"
#include "setup/service.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/login_service.hpp"

namespace zn::cmd {

namespace {

namespace fs = std::filesystem;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A folder text that names a full path once "~" is expanded: "/x", "\x", "C:/x" or "C:\x".
bool is_full_path(const std::string& folder) {
  std::string t = setup::trim(folder);
  if (!t.empty() && t[0] == '~' && (t.size() == 1 || t[1] == '/' || t[1] == '\\'))
    t = util::home_dir().native() + t.substr(1);
  if (!t.empty() && (t[0] == '/' || t[0] == '\\')) return true;
  return t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

// Runs `program` with the arguments and the environment entries the host's file gives it, opens its
// MCP server as `opening` says and lists its tools, as the host does: why it did not get that far, or
// none.
std::optional<std::string> handshake_failure(const fs::path& program, const std::vector<std::string>& args,
                                             const setup::EnvEntries& env, const setup::McpOpening& opening) {
  try {
    mcp::ProbeOptions options;
    options.limit = net::lengthened(options.limit);
    proc::Command command(program.string(), args);
    for (const auto& [name, value] : env) command.env.emplace_back(name, value);
    mcp::probe_server(std::move(command), mcp::Opening{std::string(opening.method), std::string(opening.version)},
                      options);
    return std::nullopt;
  } catch (...) {
    return Error::from_current_exception().short_form();
  }
}

// The other state folder as the person reads it: a relative one lies in the folder the host runs in
// ("./~/x" is no "~/x").
std::string folder_text(const fs::path& folder, std::string_view host) {
  if (folder.is_absolute()) return util::tilde_path(folder);
  if (folder.empty()) return fmt::format("the folder {} runs in", host);
  const fs::path first = *folder.begin();
  const std::string shown = first == "." || first == ".." ? folder.string() : "./" + folder.string();
  return fmt::format("{} in the folder {} runs in", shown, host);
}

// The entries that set where the server keeps its state, by name.
std::string state_entries(const setup::EnvEntries& env) {
  std::vector<std::string> names;
  for (const auto& variable : util::state_dir_variables())
    for (const auto& entry : env)
      if (entry.first == variable && std::find(names.begin(), names.end(), variable) == names.end())
        names.push_back(variable);
  return fmt::format("{}", fmt::join(names, " and "));
}

// The arguments setup writes into a host's file.
bool our_args(const std::vector<std::string>& args) { return args.size() == 1 && args[0] == "mcp"; }

// The command a host runs, as the person reads it: the program's path, then its arguments when they
// are not ours.
std::string run_text(const fs::path& program, const std::vector<std::string>& args) {
  std::string out = util::tilde_path(program);
  if (!our_args(args))
    for (const auto& arg : args) out += " " + render::stderr_text(arg);
  return out;
}

// A daemon that answered that this machine is in no team (never was, or was removed from one) works.
bool not_in_a_team(const Error& error) { return error.code() == ipc::kNoTeam || error.code() == ipc::kRemoved; }

}  // namespace

std::string doctor_team_lines(const ipc::TeamInfo* team, const Error* error) {
  const std::string cmd = render::program_command().text();
  if (!team) {
    // The removal's own words: which team, by whom, and the way back.
    if (error->code() == ipc::kRemoved)
      return fmt::format("✓ daemon running\n- {}\n", render::stderr_text(error->message()));
    if (not_in_a_team(*error))
      return fmt::format("✓ daemon running\n- not in a team yet: run `{}`\n", cmd);
    return fmt::format("✗ daemon: {}\n", render::stderr_text(error->short_form()));
  }
  std::size_t others = team->machines.empty() ? 0 : team->machines.size() - 1;
  std::size_t connected = 0;
  for (const auto& m : team->machines)
    if (m.online && !m.is_me) ++connected;
  std::string out = fmt::format("✓ daemon running; team {} with {} other machine(s), {} connected\n",
                                render::stderr_text(team->name), others, connected);
  std::string listing = render::stderr_text(render::print_team(*team));
  std::size_t pos = listing.find('\n');
  while (pos != std::string::npos && pos + 1 < listing.size()) {
    std::size_t next = listing.find('\n', pos + 1);
    out += listing.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1) + "\n";
    pos = next;
  }
  if (team->udp) {
    const auto& u = *team->udp;
    if (!u.fixed)
      out += fmt::format("  UDP port {} (random)\n", u.port);
    else if (!u.fell_back)
      out += fmt::format("  UDP port {} (fixed)\n", u.port);
    else
      out += fmt::format("  UDP port {} (random; fixed {} couldn't be bound)\n", u.port, *u.fixed);
  }
  if (team->relay_connected && !*team->relay_connected)
    out += fmt::format("  ! can't reach the team's relay {}: until it's up, teammates are only found on this network\n",
                       team->relay ? render::stderr_text(*team->relay) : std::string("Sorvel's (the default)"));
  if (others > 0 && connected == 0) {
    out += fmt::format("  ! no teammate connected: check your internet, or that their machines are on (`{} doctor` "
                       "there)\n",
                       cmd);
    out += fmt::format("  ! if the team changed relays while this machine was off, set the same one here: `{} relay "
                       "<url>`\n",
                       cmd);
    out += fmt::format("    (or `default` for Sorvel's); `{} team` on a teammate's machine shows which\n", cmd);
  }
  return out;
}

std::string doctor_folder_lines(const std::map<std::string, std::string>& folders) {
  std::vector<std::string> off;
  std::string ignored;
  for (const auto& [folder, setting] : folders) {
    if (setting == "off" && is_full_path(folder)) {
      off.push_back(folder);
      continue;
    }
    ignored += fmt::format("  ! folders: \"{}\" = \"{}\" is ignored: {}\n", folder, setting,
                           setting != "off" ? "\"off\" is the only setting so far" : "not a full path");
  }
  std::string out;
  if (!off.empty()) out += fmt::format("- zephanor-network is off in {}\n", fmt::join(off, ", "));
  return out + ignored;
}

asio::awaitable<void> run_doctor() {
  const auto exe = setup::canonical_exe();
  auto print = [](const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  print(fmt::format("zephanor-network 0.12.11 at {}\n", util::tilde_path(exe)));

  std::optional<ipc::TeamInfo> team;
  std::optional<Error> error;
  try {
    auto c = client::new_client(co_await asio::this_coro::executor, std::nullopt, true);
    team = co_await client::team_info(c, ipc::Request{ipc::req::Team{}});
  } catch (...) {
    error = Error::from_current_exception();
  }
  print(doctor_team_lines(team ? &*team : nullptr, error ? &*error : nullptr));

  print(doctor_folder_lines(config::load_config().folders));

  const std::string cmd = render::program_command().text();
  std::string out;
  if (util::login_service_installed())
    out = "✓ login service: installed\n";
  else if (auto why = setup::login_service_unavailable())
    out = fmt::format("- login service: none, as {}; the daemon starts when you use zephanor-network\n", *why);
  else
    out = fmt::format("- login service: not installed (`{} setup`)\n", cmd);
  bool broken_wiring = false;
  // Each command is opened once per way of opening it, whichever hosts share it.
  std::map<std::tuple<fs::path, std::vector<std::string>, setup::EnvEntries, std::string_view, std::string_view>,
           std::optional<std::string>>
      tried;
  for (const auto& agent : setup::detected_agents(exe)) {
    broken_wiring = broken_wiring || agent.missing_program.has_value();
    std::optional<std::string> failed;
    const fs::path program = agent.program.value_or(exe);
    // A server whose entries put its state elsewhere answers from another daemon's state, whatever its
    // handshake says; it is not started, so that doctor starts no daemon there.
    const std::optional<fs::path> elsewhere = agent.wired ? setup::other_state_dir(agent.env) : std::nullopt;
    if (agent.wired && !elsewhere && !agent.opening.method.empty()) {
      auto key = std::make_tuple(program, agent.args, agent.env, agent.opening.method, agent.opening.version);
      auto at = tried.find(key);
      if (at == tried.end())
        at = tried.emplace(key, handshake_failure(program, agent.args, agent.env, agent.opening)).first;
      failed = at->second;
    }
    if (elsewhere) {
      broken_wiring = true;
      out += fmt::format("✗ {}: wired up, but its file gives the MCP server {} for another state folder ({}) than "
                         "this one ({}): the server would answer from a daemon of its own; `{} setup` mends it\n",
                         agent.display_name, state_entries(agent.env),
                         render::stderr_text(folder_text(*elsewhere, agent.display_name)),
                         util::tilde_path(util::state_dir()), cmd);
    } else if (failed) {
      broken_wiring = true;
      // `setup` writes this program, run as `mcp`, into the host's file.
      const std::string mend = program != exe ? fmt::format("; `{} setup` wires it to this program", cmd)
                               : !our_args(agent.args) ? fmt::format("; `{} setup` mends it", cmd)
                                                                                : std::string();
      out += fmt::format("✗ {}: wired up, but {} didn't complete the MCP handshake {} opens with: {}{}\n",
                         agent.display_name, run_text(program, agent.args), agent.display_name,
                         render::stderr_text(*failed), mend);
    } else if (agent.wired)
      out += fmt::format("✓ {}: wired up\n", agent.display_name);
    else if (agent.missing_program)
      out += fmt::format("✗ {}: wired to a program that is missing or can't run ({}); `{} setup` mends it\n",
                         agent.display_name, util::tilde_path(*agent.missing_program), cmd);
    else
      out += fmt::format("- {}: installed, not on zephanor-network (`{} setup`)\n", agent.display_name, cmd);
  }
  print(out);
  // Every line is printed; a daemon that fails or a wiring to a missing program (their ✗ lines)
  // fails the command too, so a script that runs doctor does not read success.
  if ((error && !not_in_a_team(*error)) || broken_wiring) render::exit_now(1);
}

}  // namespace zn::cmd
