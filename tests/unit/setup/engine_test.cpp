// The engine over a table of fake rows: which rows run, how their answers become lines and notes, and
// the service step.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "fixture.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "setup/agents.hpp"

namespace zn::setup {
namespace {

// Records which rows ran and in what order. It is shared by the tests, so clear it before a run
// whose calls are compared.
std::vector<std::string> calls;

bool yes() { return true; }
bool no() { return false; }
bool wired(const fs::path&) { return true; }
std::optional<WiringChange> change_a(const fs::path&, bool remove, bool) {
  calls.push_back(remove ? "a remove" : "a install");
  return WiringChange{"A", {"one", "two"}, {"note a"}};
}
// The error and its detail are expected twice: as a skipped line and as a note.
std::optional<WiringChange> fail_b(const fs::path&, bool, bool) {
  calls.push_back("b");
  throw Error("cannot read", std::vector<std::string>{"No such file"});
}
// No change to report: the row is called but leaves neither a line nor a note.
std::optional<WiringChange> absent_c(const fs::path&, bool, bool) {
  calls.push_back("c");
  return std::nullopt;
}

// The yes/no function answers whether the agent is detected. It doesn't decide whether a row is
// applied: "c" says no and is still called when the plan names it.
const AgentSpec kFakeTable[] = {
    {"a", "A", "", yes, wired, change_a},
    {"b", "B", "", yes, wired, fail_b},
    {"c", "C", "", no, wired, absent_c},
};

// get() blocks until the coroutine has finished and rethrows its error, so the runtime outlives
// the work and `calls` can be read afterwards.
SetupOutcome apply(SetupPlan plan) {
  rt::Runtime runtime{1, 1};
  return asio::co_spawn(runtime.executor(), apply_wiring(std::move(plan), kFakeTable), asio::use_future).get();
}

TEST(Engine, RowsAnswerAsLinesNotesAndNames) {
  setup_test::Home h;
  calls.clear();
  SetupPlan plan;
  // "a" is also in the remove list, and the removal wins: it runs once, as a remove. "zz" has no
  // row and is passed over silently.
  plan.install = {"a", "b", "c", "zz"};
  plan.remove = {"a"};
  auto out = apply(plan);
  EXPECT_EQ(calls, (std::vector<std::string>{"a remove", "b", "c"}));
  EXPECT_EQ(out.lines, (std::vector<std::string>{"A: one; two", "B: skipped (cannot read: No such file)"}));
  EXPECT_EQ(out.notes, (std::vector<std::string>{"note a", "B not set up: cannot read: No such file"}));
  EXPECT_EQ(out.agents, std::vector<std::string>{"A"});
  EXPECT_FALSE(out.service);

  calls.clear();
  plan = {};
  plan.install = {"c"};
  plan.service = ServiceRequest::install;
  h.env.set("ZEPHANOR_NETWORK_NO_SERVICE", "1");
  out = apply(plan);
  EXPECT_EQ(out.lines, std::vector<std::string>{"service: skipped (ZEPHANOR_NETWORK_NO_SERVICE is set)"});
  EXPECT_FALSE(out.service);

  auto detected = detected_agents("/x", kFakeTable);
  ASSERT_EQ(detected.size(), 2u);
  EXPECT_EQ(detected[1].key, "b");
}

TEST(Engine, AServiceThatCannotInstallBecomesTheNote) {
  setup_test::Home h;
  // Points PATH at a folder that doesn't exist, so programs looked up by name aren't found. The
  // failure has to end up in a note, not in an exception.
  h.env.set("PATH", (h.tmp.path / "nothing-here").string());
  SetupPlan plan;
  plan.exe = "/x/zephanor-network";
  plan.service = ServiceRequest::install;
  auto out = apply(plan);
  EXPECT_TRUE(out.lines.empty());
  ASSERT_EQ(out.notes.size(), 1u);
  EXPECT_EQ(out.notes[0].rfind("Not running in the background: ", 0), 0u);
  EXPECT_NE(out.notes[0].find("; zephanor-network starts it when you use it."), std::string::npos);
  EXPECT_FALSE(out.service);
}

}  // namespace
}  // namespace zn::setup
