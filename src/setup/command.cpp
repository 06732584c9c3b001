/*
 * Resolves the program's path, finds the agent hosts for it, and passes both in a SetupPlan to
 * apply_wiring, which carries out the changes. One entry point prints a heading before the wiring
 * and the outcome's lines and notes after it; the other prints nothing and hands back the
 * outcome's agents.
 */
#include "setup/command.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "setup/agents.hpp"
#include "setup/exe.hpp"
#include "util/text.hpp"

namespace zn::setup {

namespace {

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The heading goes out before the wiring is awaited; without the flush a buffered stdout could
  // hold it back.
  std::fflush(stdout);
}

std::vector<std::string> keys_of(const std::vector<DetectedAgent>& agents) {
  std::vector<std::string> keys;
  for (const auto& a : agents) keys.push_back(a.key);
  return keys;
}

}  // namespace

asio::awaitable<void> run_setup_command(bool dry_run, bool remove, bool no_service, StopDaemon stop) {
  const fs::path exe = canonical_exe();
  const auto detected = detected_agents(exe);
  // A dry run wins over removal in the heading, so both flags together give "Would change".
  const char* what = dry_run ? "Would change" : remove ? "Removing zephanor-network" : "Setting up zephanor-network";
  std::string out = fmt::format("{} ({}):\n", what, util::tilde_path(exe));
  if (detected.empty() && !remove)
    out +=
        "  no supported agents found (Claude Code, Codex, Grok CLI, Cursor, ZCode Desktop, Gemini CLI, Copilot CLI, "
        "opencode, pi, DeepSeek Harness, Sorvel)\n";
  print(out);

  SetupPlan plan;
  plan.exe = exe;
  (remove ? plan.remove : plan.install) = keys_of(detected);
  // With no_service the plan keeps its default service request, whether installing or removing.
  if (!no_service) plan.service = remove ? ServiceRequest::remove : ServiceRequest::install;
  plan.dry_run = dry_run;
  plan.stop_daemon = std::move(stop);
  SetupOutcome outcome = co_await apply_wiring(std::move(plan));

  out.clear();
  for (const auto& line : outcome.lines) out += fmt::format("  {}\n", line);
  if (!outcome.notes.empty()) {
    out += "\n";
    for (const auto& note : outcome.notes) out += fmt::format("- {}\n", note);
  }
  print(out);
}

asio::awaitable<std::vector<std::string>> wire_detected_agents(StopDaemon stop) {
  const fs::path exe = canonical_exe();
  SetupPlan plan;
  plan.exe = exe;
  plan.install = keys_of(detected_agents(exe));
  plan.service = ServiceRequest::install;
  plan.stop_daemon = std::move(stop);
  SetupOutcome outcome = co_await apply_wiring(std::move(plan));
  co_return outcome.agents;
}

}  // namespace zn::setup
