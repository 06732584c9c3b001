#pragma once
// The agent table, one constant row per agent host in a fixed order, and the one engine through which
// every wiring and unwiring goes: rows in table order, then the login service.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "setup/service.hpp"

namespace zn::setup {

namespace fs = std::filesystem;

// What one row's wire did (or would do in a dry run).
struct WiringChange {
  std::string agent;               // the row's display name
  std::vector<std::string> lines;  // one per file or action
  std::vector<std::string> notes;  // what the person must still do
};

// The first request a host sends its MCP servers ("server/discover" or "initialize") and the protocol
// version it names; an empty method for a host that runs no MCP server of ours.
struct McpOpening {
  std::string_view method;
  std::string_view version;
};

// The environment entries a host's file gives a server, over the host's own environment.
using EnvEntries = std::vector<std::pair<std::string, std::string>>;

// The state folder a server started with `env` over this process's environment works in, as that server
// reads it, when it is not this process's own; none when it is. A relative folder (a "~" is not
// expanded: no host nor the server does) lies in whatever folder the host runs in, so only the same
// relative text is the same folder.
std::optional<fs::path> other_state_dir(const EnvEntries& env);

// What a host's wiring of ours runs: the program and the arguments the host gives it, and the
// environment entries where the row reads them.
struct WiredCommand {
  fs::path program;
  std::vector<std::string> args;
  EnvEntries env = {};
  bool operator==(const WiredCommand&) const = default;
};

struct AgentSpec {
  std::string_view key;
  std::string_view display_name;
  std::string_view delivery_note;
  bool (*detect)();
  bool (*is_wired)(const fs::path& exe);
  // None when the host is absent; throws the row's error.
  std::optional<WiringChange> (*wire)(const fs::path& exe, bool remove, bool dry_run);
  // The program the host's wiring of ours names, with its arguments; none when it holds none. Null
  // for a row whose wiring names no program.
  std::optional<WiredCommand> (*wired_program)() = nullptr;
  McpOpening opening = {};
};

// The eleven rows in their fixed order.
std::span<const AgentSpec> agent_table();

struct DetectedAgent {
  std::string key, display_name, delivery_note;
  bool wired = false;
  // The program the host's wiring names when it is missing or cannot run (then `wired` is false).
  std::optional<fs::path> missing_program;
  // The program the host's wiring names, when the row can tell.
  std::optional<fs::path> program;
  McpOpening opening;
  // The arguments the wiring gives `program` ("mcp" where the row cannot tell).
  std::vector<std::string> args = {"mcp"};
  // The environment entries the wiring gives it (none where the row cannot tell).
  EnvEntries env = {};
};

// The rows whose host is here, in table order, each with is_wired of the program its wiring names
// (`exe` where it names none).
std::vector<DetectedAgent> detected_agents(const fs::path& exe, std::span<const AgentSpec> table = agent_table());

enum class ServiceRequest { install, remove };

struct SetupPlan {
  fs::path exe;
  std::vector<std::string> install;
  std::vector<std::string> remove;
  std::optional<ServiceRequest> service;
  bool dry_run = false;
  // How the login service stops the running daemon before it takes over (setup's callers pass
  // cmd::restart_daemon); empty: the daemon is left alone.
  StopDaemon stop_daemon;
};

struct SetupOutcome {
  std::vector<std::string> lines;
  std::vector<std::string> notes;
  std::vector<std::string> agents;  // display names of the rows that answered with a change
  std::optional<ServiceRequest> service;
};

// Never fails: a row's error becomes "{}: skipped ({})" and the note "{} not set up: {}", the login
// service's error the note "Not running in the background: ...".
asio::awaitable<SetupOutcome> apply_wiring(SetupPlan plan, std::span<const AgentSpec> table = agent_table());

}  // namespace zn::setup
