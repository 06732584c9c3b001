// Claude Code keeps its MCP servers in a registry only its own program edits: the row runs `claude mcp`
// and allows our ask_user tool in its settings file.

#include <unistd.h>

#include <fmt/format.h>

#include "proc/process.hpp"
#include "rt/error.hpp"
#include "setup/hosts.hpp"
#include "agents/agent.hpp"
#include "util/paths.hpp"

namespace zn::setup {

namespace {

std::optional<fs::path> claude_program() { return agents::find_agent_program("claude"); }

std::string allow_entry() { return fmt::format("mcp__{}__ask_user", kServerName); }

// The settings step; its failure is the returned note.
std::optional<std::string> allow_ask_user(bool remove, bool dry_run, std::vector<std::string>& lines) {
  const fs::path path = util::claude_config_dir() / "settings.json";
  try {
    Json doc = read_plain_json(path);
    Json& root = root_object(doc);
    Json& perms = object_at(root, "permissions");
    if (!perms.contains("allow")) perms["allow"] = Json::array();
    Json& allow = perms["allow"];
    if (!allow.is_array()) throw Error(fmt::format("{}: permissions.allow isn't a list", display(path)));
    const std::string entry = allow_entry();
    if (!remove) {
      bool present = false;
      for (const auto& v : allow)
        if (v.is_string() && v.get<std::string>() == entry) present = true;
      if (!present) allow.push_back(entry);
    } else {
      Json kept = Json::array();
      for (auto& v : allow)
        if (!(v.is_string() && v.get<std::string>() == entry)) kept.push_back(std::move(v));
      allow = std::move(kept);
      if (allow.empty()) erase_key(perms, "allow");
    }
    if (perms.empty()) erase_key(root, "permissions");
    lines.push_back(report_file_change(path, write_json_file(path, doc, dry_run)));
    return std::nullopt;
  } catch (...) {
    return fmt::format("couldn't allow ask_user in Claude Code's settings ({}): it asks once to allow it",
                       Error::from_current_exception().short_form());
  }
}

}  // namespace

bool detect_claude() { return claude_program().has_value(); }

namespace {

// The registration `claude mcp get` shows: the program of its "Command:" (empty when none is shown),
// its "Args:" (words split at spaces, "mcp" when none are shown) and the "KEY=value" lines under its
// "Environment:".
WiredCommand parse_registration(std::string_view out) {
  WiredCommand command{fs::path(), {"mcp"}};
  bool in_env = false;
  for (const auto& raw : split_lines(out)) {
    const std::string line = trim(raw);
    // The entries are indented under "Environment:"; the first line that is not ends them.
    if (in_env && !line.empty() && raw.starts_with("    ")) {
      const std::size_t eq = line.find('=');
      if (eq != std::string::npos && eq > 0) command.env.emplace_back(line.substr(0, eq), line.substr(eq + 1));
      continue;
    }
    in_env = false;
    if (line.starts_with("Command:")) command.program = trim(line.substr(8));
    if (line == "Environment:") in_env = true;
    if (line.starts_with("Args:")) {
      command.args.clear();
      const std::string words = trim(line.substr(5));
      for (std::size_t w = 0; w < words.size();) {
        const std::size_t space = std::min(words.find(' ', w), words.size());
        if (space > w) command.args.push_back(words.substr(w, space - w));
        w = space + 1;
      }
    }
  }
  return command;
}

// Our registration; none when nothing is registered or Claude Code does not answer.
std::optional<WiredCommand> registered_command() {
  auto claude = claude_program();
  if (!claude) return std::nullopt;
  try {
    auto got = run_captured(*claude, {"mcp", "get", std::string(kServerName)});
    if (!got.exit.success()) return std::nullopt;
    return parse_registration(lossy(got.out));
  } catch (...) {
    // Claude Code that does not answer counts as not wired: `setup` says why when it runs it.
    return std::nullopt;
  }
}

}  // namespace

bool program_runs(const fs::path& program) {
  std::error_code ec;
  return fs::is_regular_file(program, ec) && ::access(program.c_str(), X_OK) == 0;
}

std::optional<WiredCommand> claude_program_named() {
  auto command = registered_command();
  if (!command || command->program.empty()) return std::nullopt;
  return command;
}

ClaudeWiring claude_wiring() {
  auto command = registered_command();
  if (!command) return {};
  if (command->program.empty()) return {true, std::nullopt, std::nullopt, command->args, command->env};
  if (program_runs(command->program)) return {true, std::nullopt, command->program, command->args, command->env};
  return {false, command->program, command->program, command->args, command->env};
}

bool is_wired_claude(const fs::path&) { return claude_wiring().wired; }

std::optional<WiringChange> wire_claude(const fs::path& exe, bool remove, bool dry_run) {
  auto claude = claude_program();
  if (!claude) return std::nullopt;
  WiringChange change{"Claude Code", {}, {}};
  std::optional<std::string> note = allow_ask_user(remove, dry_run, change.lines);

  auto old = run_captured(*claude, {"mcp", "get", std::string(kOldServerName)});
  if (old.exit.success() && text_mentions_exe(lossy(old.out), exe)) {
    claude_mcp_remove(dry_run, *claude, kOldServerName);
    change.lines.push_back(fmt::format("removed the {} MCP server", kOldServerName));
  }

  auto ours = run_captured(*claude, {"mcp", "get", std::string(kServerName)});
  const bool registered = ours.exit.success();
  // Set as this setup would register it: this program, run as `mcp`, in this state folder.
  const WiredCommand shown = parse_registration(lossy(ours.out));
  const bool points_here = shown.program == exe && shown.args == std::vector<std::string>{"mcp"} &&
                           !other_state_dir(shown.env);
  if (remove) {
    if (!registered) {
      change.lines.emplace_back("nothing to remove");
    } else {
      claude_mcp_remove(dry_run, *claude, kServerName);
      change.lines.push_back(fmt::format("removed the {} MCP server", kServerName));
    }
  } else if (registered && points_here) {
    change.lines.push_back(fmt::format("{} MCP server already set", kServerName));
  } else {
    if (registered) claude_mcp_remove(dry_run, *claude, kServerName);
    if (!dry_run) {
      auto added = run_captured(*claude, {"mcp", "add", "--scope", "user", std::string(kServerName), "--",
                                        exe.string(), "mcp"});
      if (!added.exit.success()) throw Error(fmt::format("claude mcp add failed: {}", trim(lossy(added.err))));
    }
    change.lines.push_back(fmt::format("added the {} MCP server (user scope)", kServerName));
  }
  if (note) change.notes.push_back(*note);
  return change;
}

}  // namespace zn::setup
