#pragma once
// Each agent host's row functions (detect, is_wired, wire) and the folders they work in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "setup/agents.hpp"
#include "setup/files.hpp"

namespace zn::setup {

// Host folders: the host's variable when set and not empty, else the default under home.
fs::path gemini_home();   // GEMINI_CLI_HOME, else ~/.gemini
fs::path grok_home();     // GROK_HOME, else ~/.grok
fs::path opencode_dir();  // ~/.config/opencode
fs::path pi_agent_dir();  // PI_CODING_AGENT_DIR, else ~/.pi/agent
fs::path dsh_home();      // DSH_HOME (not blank), else ~/.dsh

// The hook command a host runs: the quoted program path, " hook <key> <event>".
std::string hook_command(const fs::path& exe, std::string_view key, std::string_view event);

// The program a host's wiring of ours names (its MCP server entry's command, or the program a plug-in
// runs); none when the host holds no wiring of ours or its file cannot be read.
std::optional<WiredCommand> claude_program_named();
std::optional<WiredCommand> codex_program_named();
std::optional<WiredCommand> grok_program_named();
std::optional<WiredCommand> cursor_program_named();
std::optional<WiredCommand> zcode_program_named();
std::optional<WiredCommand> gemini_program_named();
std::optional<WiredCommand> copilot_program_named();
std::optional<WiredCommand> opencode_program_named();
std::optional<WiredCommand> pi_program_named();
std::optional<WiredCommand> dsh_program_named();
// The command of our entry in the servers object under `key` of a JSON file (a list's first word, the
// rest its arguments; else its "args"); none when there is none or the file cannot be read.
std::optional<WiredCommand> json_entry_command(const fs::path& path, std::string_view key);
// A regular file this user may run.
bool program_runs(const fs::path& program);

// JSON hosts.
bool detect_cursor();
bool is_wired_cursor(const fs::path& exe);
std::optional<WiringChange> wire_cursor(const fs::path& exe, bool remove, bool dry_run);
bool detect_gemini();
bool is_wired_gemini(const fs::path& exe);
std::optional<WiringChange> wire_gemini(const fs::path& exe, bool remove, bool dry_run);
bool detect_copilot();
bool is_wired_copilot(const fs::path& exe);
std::optional<WiringChange> wire_copilot(const fs::path& exe, bool remove, bool dry_run);
bool detect_zcode();
bool is_wired_zcode(const fs::path& exe);
std::optional<WiringChange> wire_zcode(const fs::path& exe, bool remove, bool dry_run);
// The servers object of a ZCode file (at "mcp" then "servers" when `nested`, else "mcpServers").
Json read_zcode_servers(const fs::path& path, bool nested);

// TOML hosts.
bool detect_codex();
bool is_wired_codex(const fs::path& exe);
std::optional<WiringChange> wire_codex(const fs::path& exe, bool remove, bool dry_run);
bool detect_grok();
bool is_wired_grok(const fs::path& exe);
std::optional<WiringChange> wire_grok(const fs::path& exe, bool remove, bool dry_run);

// A TOML value as TOML writes it (dates, times and the rest).
std::string toml_text(const toml::node& node);

// Plug-in hosts.
bool detect_opencode();
bool is_wired_opencode(const fs::path& exe);
std::optional<WiringChange> wire_opencode(const fs::path& exe, bool remove, bool dry_run);
bool detect_pi();
bool is_wired_pi(const fs::path& exe);
std::optional<WiringChange> wire_pi(const fs::path& exe, bool remove, bool dry_run);
// A plug-in text with the program path filled into its string.
std::string opencode_plugin(const fs::path& exe);
std::string pi_plugin(const fs::path& exe);

// Claude Code.
bool detect_claude();
// Registered with Claude Code, and the program it names exists and can run.
bool is_wired_claude(const fs::path& exe);
// The same, with the program Claude Code's registration names ("Command:" of `claude mcp get`) when
// it is missing or cannot run: one run of `claude`.
struct ClaudeWiring {
  bool wired = false;
  std::optional<fs::path> missing_program;
  std::optional<fs::path> program;  // what the registration names, when it shows it
  std::vector<std::string> args = {"mcp"};  // its "Args:", when it shows them
  EnvEntries env = {};                      // its "Environment:" entries
};
ClaudeWiring claude_wiring();
std::optional<WiringChange> wire_claude(const fs::path& exe, bool remove, bool dry_run);

// DeepSeek Harness and the companion application.
bool detect_dsh();
bool is_wired_dsh(const fs::path& exe);
std::optional<WiringChange> wire_dsh(const fs::path& exe, bool remove, bool dry_run);
bool detect_sorvel();
bool is_wired_sorvel(const fs::path& exe);
std::optional<WiringChange> wire_sorvel(const fs::path& exe, bool remove, bool dry_run);

// The YAML patch file's text helpers.
std::string yaml_quote(const fs::path& exe);
std::vector<std::string> yaml_meaningful_lines(std::string_view text);
bool yaml_names_server(std::string_view text);
// The patch file's new text, or the refusal (thrown).
std::string dsh_patched(std::string_view text, const fs::path& exe, bool remove);

}  // namespace zn::setup
