#include "setup/agents.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "rt/error.hpp"
#include "setup/hosts.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"

namespace zn::setup {

namespace {

// What each host sends first, as the hosts of this writing do: Claude Code and Codex probe with a
// discovery of the stateless version, Gemini CLI opens with initialize; the others are taken to
// open as Gemini CLI does.
constexpr McpOpening kDiscover{"server/discover", "2026-07-28"};
constexpr McpOpening kInitialize{"initialize", "2025-06-18"};

constexpr AgentSpec kTable[] = {
    {"claude", "Claude Code", "messages arrive instantly", detect_claude, is_wired_claude, wire_claude,
     claude_program_named, kDiscover},
    {"codex", "Codex", "instant; asks once to trust the hooks", detect_codex, is_wired_codex, wire_codex,
     codex_program_named, kDiscover},
    {"grok", "Grok CLI", "at its next step or end of turn", detect_grok, is_wired_grok, wire_grok, grok_program_named,
     kInitialize},
    {"cursor", "Cursor", "sees messages at its next step", detect_cursor, is_wired_cursor, wire_cursor,
     cursor_program_named, kInitialize},
    {"zcode", "ZCode Desktop", "sees messages when it checks its inbox; reload MCP after setup", detect_zcode,
     is_wired_zcode, wire_zcode, zcode_program_named, kInitialize},
    {"gemini", "Gemini CLI", "at its next step; trusted folders only", detect_gemini, is_wired_gemini, wire_gemini,
     gemini_program_named, kInitialize},
    {"copilot", "Copilot CLI", "sees messages at its next step", detect_copilot, is_wired_copilot, wire_copilot,
     copilot_program_named, kInitialize},
    {"opencode", "opencode", "messages arrive within seconds", detect_opencode, is_wired_opencode, wire_opencode,
     opencode_program_named, kInitialize},
    {"pi", "pi", "messages arrive within seconds", detect_pi, is_wired_pi, wire_pi, pi_program_named, {}},
    {"dsh", "DeepSeek Harness", "sees messages when it checks its inbox", detect_dsh, is_wired_dsh, wire_dsh,
     dsh_program_named, kInitialize},
    {"sorvel", "Sorvel", "messages arrive after its current turn", detect_sorvel, is_wired_sorvel, wire_sorvel,
     nullptr, {}},
};

bool has(const std::vector<std::string>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

}  // namespace

std::span<const AgentSpec> agent_table() { return kTable; }

std::optional<fs::path> other_state_dir(const EnvEntries& env) {
  const util::EnvLookup theirs = [&env](const std::string& name) -> std::optional<std::string> {
    for (auto it = env.rbegin(); it != env.rend(); ++it)
      if (it->first == name) return it->second;
    return util::getenv_raw(name);
  };
  const fs::path there = util::state_dir_in(theirs);
  const fs::path mine = util::state_dir();
  if (there.is_relative() || mine.is_relative()) {
    const auto words = [](const fs::path& p) { return (p / "").lexically_normal(); };
    if (there.is_relative() && mine.is_relative() && words(there) == words(mine))
      return std::nullopt;
    return there;
  }
  // Compared after links are resolved; a folder that cannot be resolved is not told apart.
  std::error_code ec_there, ec_mine;
  const fs::path other = fs::weakly_canonical(there, ec_there);
  const fs::path own = fs::weakly_canonical(mine, ec_mine);
  if (ec_there || ec_mine || other == own) return std::nullopt;
  return there;
}

std::vector<DetectedAgent> detected_agents(const fs::path& exe, std::span<const AgentSpec> table) {
  std::vector<DetectedAgent> out;
  for (const auto& row : table) {
    if (!row.detect()) continue;
    DetectedAgent found{std::string(row.key), std::string(row.display_name), std::string(row.delivery_note), false,
                        std::nullopt, std::nullopt, row.opening};
    // Claude Code's registration is read once: one run of `claude`, which is slow.
    if (row.key == "claude" && row.is_wired == is_wired_claude) {
      ClaudeWiring claude = claude_wiring();
      found.wired = claude.wired;
      found.missing_program = claude.missing_program;
      found.program = claude.program;
      found.args = claude.args;
      found.env = claude.env;
    } else {
      if (auto wired = row.wired_program ? row.wired_program() : std::nullopt) {
        found.program = wired->program;
        found.args = wired->args;
        found.env = wired->env;
      }
      // A wiring that names a program by its full path needs that program: a host runs nothing else.
      // Another program that runs (a wrapper of this one, say) is the host's server of ours all the
      // same: the host runs it, so it is judged wired to it, and doctor's handshake tells if it works.
      if (found.program && found.program->is_absolute() && !program_runs(*found.program))
        found.missing_program = found.program;
      else
        found.wired = row.is_wired(found.program.value_or(exe));
    }
    out.push_back(std::move(found));
  }
  return out;
}

asio::awaitable<SetupOutcome> apply_wiring(SetupPlan plan, std::span<const AgentSpec> table) {
  SetupOutcome outcome;
  for (const auto& row : table) {
    bool remove;
    if (has(plan.remove, row.key))
      remove = true;
    else if (has(plan.install, row.key))
      remove = false;
    else
      continue;
    std::optional<WiringChange> change;
    try {
      change = row.wire(plan.exe, remove, plan.dry_run);
    } catch (...) {
      std::string why = Error::from_current_exception().short_form();
      outcome.lines.push_back(fmt::format("{}: skipped ({})", row.display_name, why));
      outcome.notes.push_back(fmt::format("{} not set up: {}", row.display_name, why));
      continue;
    }
    if (!change) continue;
    outcome.lines.push_back(fmt::format("{}: {}", change->agent, fmt::join(change->lines, "; ")));
    outcome.notes.insert(outcome.notes.end(), change->notes.begin(), change->notes.end());
    outcome.agents.emplace_back(row.display_name);
  }
  if (plan.service) {
    if (util::env_var("NO_SERVICE")) {
      outcome.lines.emplace_back("service: skipped (ZEPHANOR_NETWORK_NO_SERVICE is set)");
    } else {
      std::optional<std::string> text;
      std::optional<Error> error;
      try {
        text = co_await install_login_service(plan.exe, *plan.service == ServiceRequest::remove, plan.dry_run, true,
                                              plan.stop_daemon);
      } catch (...) {
        error = Error::from_current_exception();
      }
      if (text) {
        outcome.lines.push_back("service: " + *text);
        outcome.service = plan.service;
      } else {
        outcome.notes.push_back(fmt::format(
            "Not running in the background: {}; zephanor-network starts it when you use it.", error->short_form()));
      }
    }
  }
  co_return outcome;
}

}  // namespace zn::setup
