#pragma once
// Which coding agent runs us, which of its sessions we belong to, where its project lies, what a new
// session is called, and where an agent's program is installed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/thread_safety.hpp"

namespace zn::agents {

// The agent kind a free-form name stands for ("cursor-agent" is "cursor", "Claude Code" is
// "claude-code", a bare "claude" is "claude-desktop"), or none. The order of the tests matters.
std::optional<std::string> agent_kind(std::string_view name);

// Codex, Cursor and opencode serve many sessions from one MCP server; other hosts run one per session.
bool serves_many_sessions(std::string_view kind);

// The calling agent's kind: the AGENT setting when it is text (whatever it names), else the first of
// the agent hosts' own variables present.
std::optional<std::string> agent_from_env();

// True when an agent runs us, even one we don't know by kind (AI_AGENT, CODEX_SANDBOX*, a non-empty
// AGENT setting).
bool runs_inside_agent();

// The calling agent's own session id: the SESSION setting when not empty, else the agent's variable;
// for Claude Code its live session file comes first, since a cleared or resumed conversation gets a
// new id there while our environment keeps the old one.
std::optional<std::string> agent_session_id(std::string_view kind);

// "<kind>:<session id>" of the calling agent, or none.
std::optional<std::string> agent_session_key();

// The pid of the Claude Code process we belong to, found through its session files; remembered for
// the life of the process once found.
std::optional<std::uint32_t> claude_session_id();

// The search behind claude_session_id, without the memory: walks `chain` (nearest ancestor first)
// and then `claude_pid` for a session file in `sessions_dir` whose sessionId is `session_env`.
std::optional<std::uint32_t> find_claude_process(const std::vector<std::uint32_t>& chain, std::string_view session_env,
                                                 std::optional<std::uint32_t> claude_pid,
                                                 const std::filesystem::path& sessions_dir);

// The non-empty text field sessionId of "<pid>.json" in `folder`, or none.
std::optional<std::string> session_id_from_file(const std::filesystem::path& folder, std::uint32_t pid);

// This process's parent and up to four further ancestors, nearest first. Worked out once (it runs
// `ps`), then kept.
const std::vector<std::uint32_t>& parent_chain();

// CLAUDE_PROJECT_DIR when set, else the current folder, else "/".
std::string project_dir();

// "<folder slug>-<agent word>" within 40 bytes, such as "my-app-claude"; the folder is `replacement`
// when given, else `cwd`; "home" stands in for a folder without a usable name.
std::string default_session_name(std::string_view kind, const std::filesystem::path& cwd,
                                 const std::optional<std::filesystem::path>& replacement = std::nullopt);

// An agent's program: the <NAME>_BIN setting when present (and then only if it is a file), else the
// first executable file of that name on PATH or in the usual per-user install folders.
std::optional<std::filesystem::path> find_agent_program(std::string_view name) EXCLUDES(util::state_mutex);

// A folder an agent host's variable names: its value unchanged when set and not empty, else
// `fallback` (an empty value would otherwise mean the current folder).
std::filesystem::path agent_home(const std::string& variable, const std::filesystem::path& fallback);

// The folder Codex keeps its files in: CODEX_HOME, else home/.codex.
std::filesystem::path codex_home();

}  // namespace zn::agents
