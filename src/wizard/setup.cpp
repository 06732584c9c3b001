/*
 * Asks which agents to wire and how the program should behave, then carries the answers out. The
 * outside effects go through the functions in SetupDeps, so the page itself holds only the order
 * of steps: detect, ask, save the settings, stop the daemon, apply one plan. Since the questions
 * all come before the first write, a cancel at any of them leaves the settings and the wiring as
 * they were. Cancels travel as errors up to the wizard's entry point, which turns them into a
 * normal ending.
 */
#include "wizard/setup.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "setup/exe.hpp"
#include "util/login_service.hpp"

namespace zn::wizard {

SetupDeps real_setup_deps(std::string cmd, setup::StopDaemon stop) {
  SetupDeps d;
  d.cmd = std::move(cmd);
  d.exe = [] { return setup::canonical_exe(); };
  d.detect = [](const std::filesystem::path& exe) { return setup::detected_agents(exe); };
  d.apply = [](setup::SetupPlan plan) { return setup::apply_wiring(std::move(plan)); };
  d.service_installed = [] { return util::login_service_installed(); };
  d.stop = std::move(stop);
  return d;
}

std::vector<std::string> agents_to_unwire(const std::vector<setup::DetectedAgent>& detected,
                                          const std::vector<std::string>& chosen) {
  std::vector<std::string> out;
  for (const auto& a : detected)
    if (a.wired && std::find(chosen.begin(), chosen.end(), a.key) == chosen.end()) out.push_back(a.key);
  return out;
}

void print_cancel_outro(prompt::Prompter& p, const std::string& cmd) {
  try {
    p.cancel_outro("Stopped. Run `" + cmd + "` to pick up where you left off.");
  } catch (...) {
    // The terminal may be gone; the cancel itself is still a success.
  }
}

asio::awaitable<void> agents_page(prompt::Prompter& p, const SetupDeps& deps) {
  const std::filesystem::path exe = deps.exe();
  const std::vector<setup::DetectedAgent> detected = deps.detect(exe);

  // Stays empty when nothing is detected: the plan then wires and unwires no agent, but the
  // remaining questions and the service step still run.
  std::vector<std::string> chosen;
  if (detected.empty()) {
    p.warning(
        "No coding agents found here (Claude Code, Codex, Grok CLI, Cursor, ZCode Desktop, Gemini CLI, Copilot CLI, "
        "opencode, pi, DeepSeek Harness, Sorvel). Install one, then run `" +
        deps.cmd + " setup`.");
  } else {
    std::vector<prompt::Item> items;
    std::vector<std::string> preselected;
    for (const auto& a : detected) {
      items.push_back({a.key, a.display_name, a.delivery_note});
      // Wired agents start ticked, so confirming the list unchanged keeps them. Unticking one is
      // what puts it into the plan's removals.
      if (a.wired) preselected.push_back(a.key);
    }
    chosen = p.multi_select("Which agents should be on zephanor-network?  (space to toggle, enter to confirm)", items,
                            preselected);
  }

  const bool background =
      p.confirm("Keep zephanor-network running in the background, so teammates can always reach you?", true);

  config::Config cfg;
  // Read before the behaviour questions because their defaults come from it, and so that an
  // unreadable file ends the page before anything is written. The error is reworded to name the
  // file to mend.
  try {
    cfg = config::read_config();
  } catch (const std::exception&) {
    Error e = Error::from_current_exception();
    throw Error("fix " + config::config_path().string() + " first: " + e.message());
  }

  const std::vector<prompt::Item> policies{
      {"accept", "Deliver it", "recommended"},
      {"hold", "Hold it until I approve", "you approve with `" + deps.cmd + " held`"}};
  const size_t initial = cfg.inbound.default_policy == config::InboundPolicy::hold ? 1 : 0;
  const std::string policy = p.select("When a teammate's agent messages one of yours", policies, initial);
  cfg.inbound.default_policy = policy == "hold" ? config::InboundPolicy::hold : config::InboundPolicy::accept;

  cfg.share_paths =
      p.confirm("Show teammates your full working directories? (otherwise just the folder name)", cfg.share_paths);
  if (background) cfg.tray = p.confirm("Show Sorvel in the menu bar?", cfg.tray);

  // Only the answered settings are written, onto the file as it is now: an edit made while the
  // questions were open stays.
  config::update_config([&](config::Config& now) {
    now.inbound.default_policy = cfg.inbound.default_policy;
    now.share_paths = cfg.share_paths;
    now.tray = cfg.tray;
    return true;
  });

  setup::SetupPlan plan;
  plan.exe = exe;
  plan.install = chosen;
  plan.remove = agents_to_unwire(detected, chosen);

  p.spinner_start("Setting up...");
  try {
    // The stop function may be empty, in which case there is nothing to stop. It runs before the
    // plan is applied.
    if (deps.stop) co_await deps.stop();
  } catch (...) {
    // A daemon that would not stop does not keep the wiring from going on.
  }
  // Declining the background removes a login service only if one is installed; otherwise the
  // plan's service request keeps its default.
  if (background) plan.service = setup::ServiceRequest::install;
  else if (deps.service_installed()) plan.service = setup::ServiceRequest::remove;
  setup::SetupOutcome outcome;
  try {
    outcome = co_await deps.apply(std::move(plan));
  } catch (...) {
    // Whatever was thrown becomes an Error, the type run_setup_wizard catches. It is taken before
    // the spinner is touched, so a second failure there cannot replace it.
    Error e = Error::from_current_exception();
    try {
      p.spinner_stop(e.message(), false);
    } catch (...) {
      // `e` is the error to report; a spinner that cannot stop adds nothing to it.
    }
    throw e;
  }
  p.spinner_stop("Done", true);
  for (const auto& line : outcome.lines) p.success(line);
  for (const auto& note : outcome.notes) p.warning(note);
}

asio::awaitable<void> run_setup_wizard(prompt::Prompter& p, const SetupDeps& deps) {
  try {
    p.intro(" " + deps.cmd + " setup ");
    co_await agents_page(p, deps);
  } catch (const Error& e) {
    // Only a cancel ends here quietly. The return after its outro keeps the closing "Done." from
    // being printed as well.
    if (!prompt::is_cancel(e)) throw;
    print_cancel_outro(p, deps.cmd);
    co_return;
  }
  p.outro("Done.");
}

}  // namespace zn::wizard
