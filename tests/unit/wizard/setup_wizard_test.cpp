// The setup wizard's flows through the scripted prompter: what is asked, what is saved, what is wired.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "../setup/fixture.hpp"
#include "../../support/temp_dir.hpp"
#include "config/config.hpp"
#include "rt/runtime.hpp"
#include "wizard/setup.hpp"

namespace zn::wizard {
namespace {

using prompt::Answer;

// Drives the setup wizard to its end with scripted answers and checks three things: the prompter's
// transcript, the plan handed to the apply step, and config.toml. Each WizardRun holds the fake
// surroundings for one run. Its deps() hands them to the wizard, and go() runs the coroutine on a
// small runtime and returns the transcript. A test sets the fields of the run first, calls go(),
// then reads what the fakes recorded. The last test needs none of this and calls the function that
// picks the agents to unwire.
const std::string kPick = "multi: Which agents should be on zephanor-network?  (space to toggle, enter to confirm)";
const std::string kBackground = "confirm: Keep zephanor-network running in the background, so teammates can always reach you?";
const std::string kInbound = "select: When a teammate's agent messages one of yours";
const std::string kPaths = "confirm: Show teammates your full working directories? (otherwise just the folder name)";
const std::string kTray = "confirm: Show Sorvel in the menu bar?";
const std::string kStopped = "cancel: Stopped. Run `zn` to pick up where you left off.";

// The callbacks from deps() capture this object by pointer, so it has to outlive the wizard; go()
// blocks until the coroutine ends, which keeps that true. The plan stays empty until the apply
// step runs, so its presence tells whether anything was wired.
struct WizardRun {
  setup_test::Home home;
  std::vector<setup::DetectedAgent> detected;
  bool service_installed = false;
  std::optional<setup::SetupPlan> plan;
  int stops = 0;

  SetupDeps deps() {
    SetupDeps d;
    d.cmd = "zn";
    d.exe = [this] { return home.exe; };
    d.detect = [this](const std::filesystem::path&) { return detected; };
    // Records the plan and answers with a fixed outcome whatever was chosen, so the "Claude Code:
    // wired" line shows up even in a run that picks only codex. What was really asked for has to
    // be read from the plan.
    d.apply = [this](setup::SetupPlan p) -> asio::awaitable<setup::SetupOutcome> {
      plan = p;
      co_return setup::SetupOutcome{{"Claude Code: wired"}, {"restart Codex"}, {}, std::nullopt};
    };
    d.service_installed = [this] { return service_installed; };
    d.stop = [this]() -> asio::awaitable<void> {
      ++stops;
      co_return;
    };
    return d;
  }

  // The transcript, or the error's text as its last line.
  std::vector<std::string> go(std::vector<Answer> answers) {
    // The get() below rethrows whatever the coroutine threw. Only Error becomes a transcript line;
    // another exception type escapes and fails the test.
    prompt::ScriptedPrompter p(std::move(answers));
    rt::Runtime runtime{1, 1};
    SetupDeps d = deps();
    try {
      asio::co_spawn(runtime.executor(), run_setup_wizard(p, d), asio::use_future).get();
    } catch (const Error& e) {
      p.transcript.push_back("error: " + e.short_form());
    }
    // A leftover answer means a question the test counted on was not asked, so each test fixes the
    // number of questions as well as their order.
    EXPECT_EQ(p.answers_left(), 0u);
    return p.transcript;
  }
};

// The true marks both agents as already wired. That is why the multi-select starts with both
// ticked, and why unticking one puts it on the plan's remove list.
const std::vector<setup::DetectedAgent> kTwo{{"claude-code", "Claude Code", "hooks", true, std::nullopt, std::nullopt, {}},
                                             {"codex", "Codex", "mcp", true, std::nullopt, std::nullopt, {}}};

TEST(SetupWizard, SavesAllAnswersOnceAndWiresTheChoice) {
  WizardRun r;
  r.detected = kTwo;
  // The brackets in the transcript show the value a question starts on, not the answer given. The
  // inbound line reads [accept] although "hold" is picked, so the answers themselves are checked
  // through the plan and the saved config.
  auto t = r.go({Answer::picks({"codex"}), Answer::keep(), Answer::pick("hold"), Answer::confirm(true),
                 Answer::confirm(false)});
  EXPECT_EQ(t, (std::vector<std::string>{"intro:  zn setup ", kPick + " [claude-code,codex]", kBackground + " [yes]",
                                         kInbound + " [accept]", kPaths + " [no]", kTray + " [yes]",
                                         "spin: Setting up...", "spin done: Done", "success: Claude Code: wired",
                                         "warning: restart Codex", "outro: Done."}));
  ASSERT_TRUE(r.plan);
  EXPECT_EQ(r.plan->install, std::vector<std::string>{"codex"});
  EXPECT_EQ(r.plan->remove, std::vector<std::string>{"claude-code"});
  EXPECT_EQ(r.plan->service, setup::ServiceRequest::install);
  EXPECT_FALSE(r.plan->dry_run);
  EXPECT_EQ(r.stops, 1);
  auto cfg = config::read_config();
  EXPECT_EQ(cfg.inbound.default_policy, config::InboundPolicy::hold);
  EXPECT_TRUE(cfg.share_paths);
  EXPECT_FALSE(cfg.tray);
}

TEST(SetupWizard, Branches) {
  struct Case {
    const char* name;
    std::vector<setup::DetectedAgent> detected;
    std::string config_text;  // written before the run; empty: no file
    bool service_installed;
    std::vector<Answer> answers;
    std::vector<std::string> must_show;       // in order, among the transcript
    // Empty means the plan leaves the service alone. It is compared with the plan only where apply
    // ran.
    std::optional<setup::ServiceRequest> service;
    bool wired;                                // apply ran
    std::string config_after;                  // substring of config.toml afterwards; "-": untouched
  };
  std::vector<Case> cases{
      {"no agents: warning, no multi-select, questions still asked",
       {}, "", false,
       {Answer::keep(), Answer::keep(), Answer::keep(), Answer::keep()},
       {"warning: No coding agents found here (Claude Code, Codex, Grok CLI, Cursor, ZCode Desktop, Gemini CLI, "
        "Copilot CLI, opencode, pi, DeepSeek Harness, Sorvel). Install one, then run `zn setup`.",
        kBackground + " [yes]", "outro: Done."},
       setup::ServiceRequest::install, true, "tray = true"},
      {"no background: no tray question, installed service removed",
       kTwo, "tray = false\n", true,
       {Answer::picks({}), Answer::confirm(false), Answer::keep(), Answer::keep()},
       {kPaths + " [no]", "spin: Setting up...", "outro: Done."},
       setup::ServiceRequest::remove, true, "tray = false"},
      {"no background, no service: service left alone",
       kTwo, "", false,
       {Answer::keep(), Answer::confirm(false), Answer::keep(), Answer::keep()},
       {"outro: Done."}, std::nullopt, true, "default = \"accept\""},
      {"refuse policy starts on Deliver it and becomes accept",
       kTwo, "[inbound]\ndefault = \"refuse\"\n", false,
       {Answer::keep(), Answer::keep(), Answer::keep(), Answer::keep(), Answer::keep()},
       {kInbound + " [accept]"}, setup::ServiceRequest::install, true, "default = \"accept\""},
      {"hold policy starts on hold",
       kTwo, "[inbound]\ndefault = \"hold\"\n", false,
       {Answer::keep(), Answer::keep(), Answer::keep(), Answer::keep(), Answer::keep()},
       {kInbound + " [hold]"}, setup::ServiceRequest::install, true, "default = \"hold\""},
      {"broken config stops after the background question, nothing written",
       kTwo, "tray = [\n", false,
       {Answer::keep(), Answer::keep()},
       {kBackground + " [yes]", "error: fix "}, std::nullopt, false, "-"},
      {"cancel at the inbound select: cancel outro, nothing saved or wired",
       kTwo, "share_paths = false\n", false,
       {Answer::keep(), Answer::keep(), Answer::cancel()},
       {kInbound + " [accept]", kStopped}, std::nullopt, false, "-"},
      {"cancel at the first question",
       kTwo, "", false, {Answer::cancel()}, {kStopped}, std::nullopt, false, "-"},
  };
  // Each case gets a fresh run, so neither a plan nor a config file carries over to the next one.
  for (const auto& c : cases) {
    WizardRun r;
    r.detected = c.detected;
    r.service_installed = c.service_installed;
    const auto cfg_path = r.home.state / "config.toml";
    if (!c.config_text.empty()) r.home.tmp.write(cfg_path.lexically_relative(r.home.tmp.path), c.config_text);
    auto t = r.go(c.answers);
    // Each expected text has to begin a line, and the search resumes after the last match. In the
    // broken config case the background question matches at index 2, so at becomes 3 and the error
    // must come at index 3 or later.
    size_t at = 0;
    for (const auto& want : c.must_show) {
      auto it = std::find_if(t.begin() + static_cast<long>(at), t.end(),
                             [&](const std::string& l) { return l.rfind(want, 0) == 0; });
      ASSERT_NE(it, t.end()) << c.name << ": missing " << want;
      at = static_cast<size_t>(it - t.begin()) + 1;
    }
    // The menu-bar question comes only with the background wanted.
    const bool background = std::find(t.begin(), t.end(), kBackground + " [yes]") != t.end() &&
                            c.service == setup::ServiceRequest::install;
    // The background question shows [yes] even when it is answered no, so the flag above also
    // needs the expected service request. Runs that stop early are skipped, since they may end
    // before the menu-bar question.
    if (c.wired)
      EXPECT_EQ(std::find(t.begin(), t.end(), kTray + " [yes]") != t.end() ||
                    std::find(t.begin(), t.end(), kTray + " [no]") != t.end(),
                background)
          << c.name;
    EXPECT_EQ(r.plan.has_value(), c.wired) << c.name;
    if (r.plan) EXPECT_EQ(r.plan->service, c.service) << c.name;
    std::string after = test::slurp(cfg_path);
    // For a case without a file the text is empty, so this comparison counts on slurp giving an
    // empty string when the file is absent.
    if (c.config_after == "-") EXPECT_EQ(after, c.config_text) << c.name;
    else EXPECT_NE(after.find(c.config_after), std::string::npos) << c.name << ":\n" << after;
  }
}

// An agent is listed when it is wired now and not among the chosen ids. Agent b is not wired, so
// it stays out even when nothing is chosen: choosing only c leaves a and d.
TEST(SetupWizard, UnwireListKeepsDetectedOrder) {
  std::vector<setup::DetectedAgent> d{{"a", "A", "", true, std::nullopt, std::nullopt, {}},
                                      {"b", "B", "", false, std::nullopt, std::nullopt, {}},
                                      {"c", "C", "", true, std::nullopt, std::nullopt, {}},
                                      {"d", "D", "", true, std::nullopt, std::nullopt, {}}};
  EXPECT_EQ(agents_to_unwire(d, {"c"}), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(agents_to_unwire(d, {}), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(agents_to_unwire(d, {"a", "b", "c", "d"}), std::vector<std::string>{});
  EXPECT_EQ(agents_to_unwire(d, {"a "}), (std::vector<std::string>{"a", "c", "d"}));  // whole texts only
}

}  // namespace
}  // namespace zn::wizard
