#pragma once
// What outside clients learn and tidy about Codex's and Gemini CLI's layered configuration: every MCP
// server and hook entry that runs this program under one of its names, and the pruning of entries whose
// program file is gone. Both are blocking jobs; pruning holds a process-wide lock.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/files.hpp"

namespace zn::setup {

struct WiringEntry {
  std::string agent;  // "codex" or "gemini"
  std::string kind;   // "mcp" or "hook"
  std::string file;
  std::string command;
  bool ours = false;
};

struct WiringReport {
  std::string exe;
  bool managed = false;
  std::vector<WiringEntry> entries;
  std::vector<std::string> unreadable;
};

// The administrator's and system-wide layers; tests point them elsewhere.
struct SystemLayers {
  fs::path codex = "/etc/codex";
  fs::path gemini = "/Library/Application Support/GeminiCli";
};

// The default folders when none is given: CODEX_HOME or ~/.codex, GEMINI_CLI_HOME or ~/.gemini.
WiringReport wiring_report(const fs::path& exe, const std::optional<fs::path>& codex_home,
                           const std::optional<fs::path>& gemini_home, const std::optional<fs::path>& project,
                           const SystemLayers& system = {});
Json serialize_wiring_report(const WiringReport& report);

// The removed commands, in order. Throws "parsing {}" or "{} is not plain JSON" for a file it read but
// could not parse, and a failed write.
std::vector<std::string> prune_stale_wiring(const std::optional<fs::path>& codex_home,
                                            const std::optional<fs::path>& gemini_home);

// The keys of the detected rows whose configuration still runs the old-name copy beside `exe`.
std::vector<std::string> agents_on_old_copy(const fs::path& exe);

// Helpers, public for their tests.
std::vector<std::string> split_command_words(std::string_view text);
bool is_own_program_name(const std::vector<std::string>& words, std::size_t at);
bool is_stale_command(std::string_view text);

enum class PathCheck { none, symlink, unchecked };
// Walks from `base` (itself when `check_base`) down to `file` without following any step.
PathCheck symlink_on_path(const fs::path& base, const fs::path& file, bool check_base);

}  // namespace zn::setup
