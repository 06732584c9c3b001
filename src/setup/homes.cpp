/*
 * Works out the folders of several agent hosts and the command line for hook entries.
 * remove_own_hooks recognises entries by the "hook <key> " text built here, so the two must change
 * together.
 */
#include <fmt/format.h>

#include "setup/hosts.hpp"
#include "agents/agent.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zn::setup {

fs::path gemini_home() { return agents::agent_home("GEMINI_CLI_HOME", util::home_dir() / ".gemini"); }
fs::path grok_home() { return agents::agent_home("GROK_HOME", util::home_dir() / ".grok"); }
fs::path opencode_dir() { return util::home_dir() / ".config" / "opencode"; }
fs::path pi_agent_dir() { return agents::agent_home("PI_CODING_AGENT_DIR", util::home_dir() / ".pi" / "agent"); }

fs::path dsh_home() {
  // A blank value counts as unset; any other is used untrimmed.
  if (auto v = util::getenv_raw("DSH_HOME"); v && !trim(lossy(*v)).empty()) return fs::path(*v);
  return util::home_dir() / ".dsh";
}

std::string hook_command(const fs::path& exe, std::string_view key, std::string_view event) {
  return util::shell_quote(exe, fmt::format("hook {} {}", key, event));
}

}  // namespace zn::setup
